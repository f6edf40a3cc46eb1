// The folding rules written plainly, one chunk at a time, for the tests to
// hold the package to: no state crosses a chunk, and a chunk is the bytes up
// to and including a newline, or 511 bytes, or the rest of the stream.
export const CHUNK_TEXT_MAX = 511;

const PERCENT = 0x25;
const BANG = 0x21;
const QUOTE = 0x22;
const NEWLINE = 0x0a;

// The chunks of `stream`, as [start, end) pairs.
function* chunks(stream) {
  let start = 0;
  while (start < stream.length) {
    let end = start;
    const limit = Math.min(start + CHUNK_TEXT_MAX, stream.length);
    while (end < limit && stream[end] !== NEWLINE) end++;
    end = end < limit ? end + 1 : limit;
    yield [start, end];
    start = end;
  }
}

// 1 for each protected byte of the chunk stream[start, end), else 0, into `mask`.
function markChunk(stream, start, end, mask) {
  let at = start;
  while (at < end) {
    const byte = stream[at];
    if (byte === PERCENT) {
      mask.fill(1, at, end);
      return;
    }
    if (byte === BANG) {
      mask.fill(1, at, Math.min(at + 2, end));
      at += 2;
    } else if (byte === QUOTE) {
      let close = at + 1;
      while (close < end && stream[close] !== QUOTE) close++;
      const stop = Math.min(close + 1, end);
      mask.fill(1, at, stop);
      at = stop;
    } else {
      at++;
    }
  }
}

export function protectedBytes(stream) {
  const mask = new Uint8Array(stream.length);
  for (const [start, end] of chunks(stream)) markChunk(stream, start, end, mask);
  return mask;
}

export function foldBytes(stream) {
  const mask = protectedBytes(stream);
  const out = Uint8Array.from(stream);
  for (let i = 0; i < out.length; i++) {
    if (mask[i] === 0 && out[i] >= 0x41 && out[i] <= 0x5a) out[i] += 0x20;
  }
  return out;
}
