// Random inputs that go where folding can go wrong: dense in marks, letters
// of both cases, NUL, CR and high bytes, lines just around the chunk limit
// and far longer, and marks right before a chunk's cut; and random cuts of
// them into pieces. All from a seed, so that a failure can be run again.
const CUT = 511;

// xorshift32: small, fast, and the same everywhere.
export function randomSource(seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state;
  };
  return { pick: (low, high) => low + (next() % (high - low + 1)) };
}

export function randomText(random, size) {
  const { pick } = random;
  const out = new Uint8Array(size);
  let length = 0;
  const push = (byte) => {
    if (length < size) out[length++] = byte;
  };
  const markWeights = [0, 1, 3, 10, 40, 150, 450];
  const lineLength = () => {
    switch (pick(0, 5)) {
      case 0: return pick(0, 4);
      case 1: return pick(505, 517);
      case 2: return pick(1017, 1028);
      case 3: return pick(600, 5000);
      default: return pick(0, 120);
    }
  };
  const byte = (markWeight) => {
    if (pick(0, 999) < markWeight) return [0x25, 0x21, 0x22][pick(0, 2)];
    switch (pick(0, 9)) {
      case 0: return [0x00, 0x0d, 0x40, 0x5b, 0x60, 0x7b, 0x80, 0xc1, 0xff][pick(0, 8)];
      case 1: case 2: case 3: return pick(0x61, 0x7a);
      case 4: return 0x20;
      default: return pick(0x41, 0x5a);
    }
  };
  while (length < size) {
    const weight = markWeights[pick(0, 6)];
    const start = length;
    const line = lineLength();
    for (let at = 0; at < line && length < size; at++) push(byte(weight));
    for (let cut = CUT; start + cut + 1 < length; cut += CUT) {
      if (pick(0, 1) === 0) {
        out[start + cut - pick(0, 1)] = [0x25, 0x21, 0x22][pick(0, 2)];
        out[start + cut] = pick(0x41, 0x5a);
      }
    }
    push(0x0a);
  }
  return out;
}

// `size` cut at random places into pieces, as [start, end) pairs: many
// small ones, some empty, some long.
export function randomCuts(random, size) {
  const pieces = [];
  let at = 0;
  while (at < size) {
    const kind = random.pick(0, 9);
    const length = kind < 2 ? random.pick(0, 3) : kind < 7 ? random.pick(1, 200) : random.pick(200, 70000);
    const end = Math.min(size, at + length);
    pieces.push([at, end]);
    at = end;
  }
  return pieces;
}
