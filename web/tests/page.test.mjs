// The page in Chromium: what typing shows, and files folded through the file
// input and by dropping, checked against the native program's bytes.
//
//   CASEFOLD_WEB_ROOT=build/web CASEFOLD_PROGRAM=build/casefold node --test web/tests/page.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, statSync, rmSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import {
  webRoot,
  nativeProgram,
  serve,
  launch,
  sha256File,
  foldNatively,
  generateInput,
  tempDir,
} from "./harness.mjs";

const SHORT = 10_000;
const FILE_WAIT = 120_000;

let server;
let browser;
let page;
let temp;
const problems = [];

before(async () => {
  nativeProgram();
  temp = tempDir("casefold-page-");
  server = await serve(webRoot());
  browser = await launch({ downloadsPath: join(temp.dir, "downloads") });
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(SHORT);
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  // Nothing leaves the browser but requests for the page's own files.
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(server.url) && !url.startsWith("blob:") && !url.startsWith("data:")) {
      problems.push(`request to ${url}`);
    }
  });
  await page.goto(server.url);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
});

after(async () => {
  await browser?.close();
  await server?.close();
  temp?.remove();
});

// #marked as text with each <mark> written ⟦like this⟧.
const markedAsText = () =>
  page.$eval("#marked", (view) =>
    [...view.childNodes]
      .map((node) => (node.nodeName === "MARK" ? `⟦${node.textContent}⟧` : node.nodeType === 3 ? node.textContent : `<${node.nodeName}>`))
      .join(""),
  );

async function expectViews(folded, marked) {
  await page
    .waitForFunction((expected) => document.getElementById("folded").textContent === expected, folded, { timeout: SHORT })
    .catch(() => {});
  assert.equal(await page.textContent("#folded"), folded);
  assert.equal(await markedAsText(), marked);
}

test("the page names the kernel it folds with", async () => {
  assert.equal(await page.textContent("#kernel"), "simd128");
});

// Each case: the text, its folded form, and the text with its protected runs
// marked. Runs are whole: adjacent protected bytes are one <mark>.
const TEXT_CASES = [
  ["the three marks", 'Hello "World" !Xy %Rest OF Line', 'hello "World" !Xy %Rest OF Line', 'Hello ⟦"World"⟧ ⟦!X⟧y ⟦%Rest OF Line⟧'],
  ["nothing protected", "ABC def GHI", "abc def ghi", "ABC def GHI"],
  ["a new line ends every span", 'A%B\nC"D\nE!\nF', 'a%B\nc"D\ne!\nf', 'A⟦%B\n⟧C⟦"D\n⟧E⟦!\n⟧F'],
  ["spans side by side are one run", '"AB""CD"!EF', '"AB""CD"!Ef', '⟦"AB""CD"!E⟧F'],
  ["a quote inside a comment, a comment inside a quote", '%A"B\n"C%D"E', '%A"B\n"C%D"e', '⟦%A"B\n"C%D"⟧E'],
  [
    "a line longer than a chunk starts afresh after 511 bytes",
    "A".repeat(505) + "%ABCDEFGHIJ",
    "a".repeat(505) + "%ABCDEfghij",
    "A".repeat(505) + "⟦%ABCDE⟧FGHIJ",
  ],
  ["letters beyond ASCII stay as they are", 'XÄ "É" Öx', 'xÄ "É" Öx', 'XÄ ⟦"É"⟧ Öx'],
  // '!' takes the first byte of a multi-byte character: the whole character shows as protected
  ["an escaped character of several bytes", "!éA !😀B", "!éa !😀b", "⟦!é⟧A ⟦!😀⟧B"],
  ["a comment over four-byte characters", "😀A%😀B\nC", "😀a%😀B\nc", "😀A⟦%😀B\n⟧C"],
  ["empty", "", "", ""],
];

test("typing shows the folded text and the protected runs as one types", async () => {
  await page.fill("#text", "");
  await page.focus("#text");
  await page.keyboard.type('Say "HI" %NOW');
  await expectViews('say "HI" %NOW', 'Say ⟦"HI"⟧ ⟦%NOW⟧');
  await page.keyboard.press("Enter");
  await page.keyboard.type("BYE");
  await expectViews('say "HI" %NOW\nbye', 'Say ⟦"HI"⟧ ⟦%NOW\n⟧BYE');
  // Taking the opening quote away unprotects what it protected.
  await page.keyboard.press("Control+Home");
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Delete");
  await expectViews('say hi" %NOW\nbye', 'Say HI⟦" %NOW\n⟧BYE');
});

for (const [name, text, folded, marked] of TEXT_CASES) {
  test(`text: ${name}`, async () => {
    await page.fill("#text", text);
    await expectViews(folded, marked);
  });
}

// The plain rules over UTF-8 bytes: each byte's folded value and whether it
// is protected.
function plainRules(bytes) {
  const out = Buffer.from(bytes);
  const mask = new Uint8Array(bytes.length);
  let seen = 0;
  let state = "plain"; // or "comment", "quote", "escape"
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (state === "escape") {
      mask[i] = 1;
      state = "plain";
    } else if (state === "comment") {
      mask[i] = 1;
    } else if (state === "quote") {
      mask[i] = 1;
      if (b === 0x22) state = "plain";
    } else if (b === 0x25 || b === 0x22 || b === 0x21) {
      mask[i] = 1;
      state = b === 0x25 ? "comment" : b === 0x22 ? "quote" : "escape";
    } else if (b >= 0x41 && b <= 0x5a) {
      out[i] = b + 0x20;
    }
    if (b === 0x0a || ++seen === 511) {
      seen = 0;
      state = "plain";
    }
  }
  return { out, mask };
}

// What the views should hold for `text`: a character is marked when any of
// its UTF-8 bytes is protected.
function expectedViews(text) {
  const { out, mask } = plainRules(Buffer.from(text, "utf8"));
  let marked = "";
  let inMark = false;
  let at = 0;
  for (const ch of text) {
    const size = Buffer.byteLength(ch, "utf8");
    const p = mask.subarray(at, at + size).includes(1);
    if (p !== inMark) marked += p ? "⟦" : "⟧";
    inMark = p;
    marked += ch;
    at += size;
  }
  if (inMark) marked += "⟧";
  return { folded: out.toString("utf8"), marked };
}

test("random texts show as the plain rules say, lines longer than a chunk and broken UTF-16 included", async () => {
  const alphabet = ["A", "b", "Z", "q", " ", "%", '"', "!", "\n", "é", "Ä", "😀", "\ud800", "\t"];
  let x = 12345;
  const next = () => (x = (x * 1103515245 + 12345) >>> 0) >>> 8;
  for (let round = 0; round < 25; round++) {
    const length = 1 + (next() % 1500);
    let text = "";
    for (let i = 0; i < length; i++) {
      // letters most of the time, so that lines outgrow a chunk
      const r = next() % 100;
      text += r < 70 ? alphabet[r % 4] : alphabet[next() % alphabet.length];
    }
    await page.$eval("#text", (area, value) => {
      area.value = value;
      area.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste" }));
    }, text);
    const { folded, marked } = expectedViews(text);
    await expectViews(folded, marked);
  }
});

test("a long text is shown whole, once typing pauses", async () => {
  // Pasted: Playwright's fill takes time that grows with the square of the lines.
  await page.$eval("#text", (area, value) => {
    area.value = value;
    area.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste" }));
  }, 'Ab "Cd" %Ef\n'.repeat(5000));
  await expectViews('ab "Cd" %Ef\n'.repeat(5000), 'Ab ⟦"Cd"⟧ ⟦%Ef\n⟧'.repeat(5000));
  await page.focus("#text");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("GH");
  await expectViews('ab "Cd" %Ef\n'.repeat(5000) + "gh", 'Ab ⟦"Cd"⟧ ⟦%Ef\n⟧'.repeat(5000) + "GH");
});

// Chooses or drops a file and returns the downloaded result's path, which
// the next call removes: the files are large.
let lastDownload = null;
async function foldThroughPage(deliver) {
  await lastDownload?.delete();
  lastDownload = null;
  await deliver();
  await page.waitForSelector("#download:not([hidden])", { timeout: FILE_WAIT });
  const [progress, max] = await page.$eval("#progress", (p) => [p.value, p.max]);
  assert.equal(progress, max, "the progress bar ends full");
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: FILE_WAIT }), page.click("#download")]);
  lastDownload = download;
  return { saved: await download.path(), name: download.suggestedFilename() };
}

async function nativeHash(input) {
  const output = `${input}.native`;
  try {
    await foldNatively(input, output);
    return { hash: await sha256File(output), size: statSync(output).size };
  } finally {
    rmSync(output, { force: true });
  }
}

test("a 50 MB file chosen through #file downloads as the native program folds it", { timeout: 300_000 }, async () => {
  // An open quote at the very end: the next file must not start inside it.
  const data = generateInput(50 * 1024 * 1024 + 12_345, 26);
  data[data.length - 1] = 0x22;
  const input = join(temp.dir, "Big Input.tex");
  writeFileSync(input, data);
  const expected = await nativeHash(input);
  const { saved, name } = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(name, "Big Input.folded.tex");
  assert.equal(statSync(saved).size, expected.size);
  assert.equal(await sha256File(saved), expected.hash);
  assert.match(await page.textContent("#file-status"), /Folded Big Input\.tex/);
  rmSync(input);
});

test("a file of more than 256 MiB, handed over in parts, downloads whole and in order", { timeout: 300_000 }, async () => {
  const part = generateInput(64 * 1024 * 1024 + 777, 27);
  const input = join(temp.dir, "large.txt");
  writeFileSync(input, Buffer.concat([part, part, part, part, part]));
  const expected = await nativeHash(input);
  const { saved } = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(statSync(saved).size, expected.size);
  assert.equal(await sha256File(saved), expected.hash);
  rmSync(input);
});

test("each file is folded afresh, an empty one too", { timeout: 60_000 }, async () => {
  const next = join(temp.dir, "NEXT");
  writeFileSync(next, "ABC\n");
  const { saved, name } = await foldThroughPage(() => page.setInputFiles("#file", next));
  assert.equal(name, "NEXT.folded");
  assert.equal(readFileSync(saved, "latin1"), "abc\n");

  const empty = join(temp.dir, "empty.txt");
  writeFileSync(empty, "");
  const result = await foldThroughPage(() => page.setInputFiles("#file", empty));
  assert.equal(statSync(result.saved).size, 0);
});

test("a file chosen while another is being folded replaces it", { timeout: 120_000 }, async () => {
  const big = join(temp.dir, "first.txt");
  writeFileSync(big, generateInput(64 * 1024 * 1024, 28));
  const small = join(temp.dir, "second.txt");
  writeFileSync(small, 'SECOND "File"\n');
  const { saved, name } = await foldThroughPage(async () => {
    await page.setInputFiles("#file", big);
    await page.setInputFiles("#file", small);
  });
  assert.equal(name, "second.folded.txt");
  assert.equal(readFileSync(saved, "latin1"), 'second "File"\n');
  // The first file's job is gone for good: its result never takes the link over.
  await new Promise((wait) => setTimeout(wait, 1500));
  assert.equal(await page.getAttribute("#download", "download"), "second.folded.txt");
  assert.match(await page.textContent("#file-status"), /Folded second\.txt/);
  rmSync(big);
});

test("a file dropped on the page is folded", { timeout: 60_000 }, async () => {
  const text = 'DROPPED "Here" %KEEP\nNEXT !Line\n'.repeat(1000);
  const input = join(temp.dir, "dropped.txt");
  writeFileSync(input, text);
  const expected = await nativeHash(input);
  const { saved, name } = await foldThroughPage(async () => {
    const transfer = await page.evaluateHandle((content) => {
      const dt = new DataTransfer();
      dt.items.add(new File([content], "dropped.txt", { type: "text/plain" }));
      return dt;
    }, text);
    await page.dispatchEvent("#drop", "dragover", { dataTransfer: transfer });
    await page.dispatchEvent("#drop", "drop", { dataTransfer: transfer });
  });
  assert.equal(name, "dropped.folded.txt");
  assert.equal(await sha256File(saved), expected.hash);
});

test("a file that changes on disk after it was chosen is reported, and nothing is offered", { timeout: 60_000 }, async () => {
  const input = join(temp.dir, "changing.txt");
  writeFileSync(input, "FIRST\n".repeat(100_000));
  await foldThroughPage(() => page.setInputFiles("#file", input));
  writeFileSync(input, "OTHER\n");
  // The File chosen before, now stale, dropped again.
  const transfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(document.getElementById("file").files[0]);
    return dt;
  });
  await page.dispatchEvent("#drop", "drop", { dataTransfer: transfer });
  await page.waitForFunction(() => /Could not fold/.test(document.getElementById("file-status").textContent), null, {
    timeout: SHORT,
  });
  assert.match(await page.textContent("#file-status"), /^Could not fold changing\.txt: ./);
  assert.equal(await page.isHidden("#download"), true);
  // The page goes on: the next file folds.
  const next = join(temp.dir, "after.txt");
  writeFileSync(next, "AFTER\n");
  const { saved } = await foldThroughPage(() => page.setInputFiles("#file", next));
  assert.equal(readFileSync(saved, "latin1"), "after\n");
});

test("the keyboard reaches the text, both views, the file input and the download, in that order", async () => {
  await page.focus("body");
  await page.evaluate(() => document.activeElement?.blur());
  const order = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    if (order.at(-1) !== id) order.push(id);
    if (id === "download") break;
  }
  const wanted = ["text", "marked", "folded", "file", "download"];
  assert.deepEqual(order.filter((id) => wanted.includes(id)), wanted, `focus went ${order.join(" → ")}`);
  // Enter on the focused link downloads.
  await page.focus("#download");
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: SHORT }), page.keyboard.press("Enter")]);
  assert.equal(download.suggestedFilename(), await page.getAttribute("#download", "download"));
});

test("axe finds nothing against WCAG 2.1 AA, light and dark, wide and phone-sized", async () => {
  const axe = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
  await page.addScriptTag({ path: axe });
  const viewport = page.viewportSize();
  try {
    for (const [colorScheme, width, height] of [["light", 1280, 900], ["dark", 1280, 900], ["light", 375, 740], ["dark", 375, 740]]) {
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize({ width, height });
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, {
          runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
        });
        return result.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`);
      });
      assert.deepEqual(violations, [], `${colorScheme}, ${width}px wide`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: null });
    if (viewport) await page.setViewportSize(viewport);
  }
});

test("no fetch leaves the page: its policy refuses them", async () => {
  const refused = await page.evaluate(() => fetch("/index.html").then(() => false, () => true));
  assert.equal(refused, true);
  problems.splice(0, problems.length, ...problems.filter((p) => !/Content Security Policy|connect-src/.test(p)));
});

test("without WebAssembly the page says so and offers nothing to fold", async () => {
  const bare = await browser.context.newPage();
  try {
    await bare.addInitScript(() => delete globalThis.WebAssembly);
    await bare.goto(server.url);
    await bare.waitForSelector("body[data-ready]", { state: "attached", timeout: SHORT });
    assert.equal(await bare.textContent("#kernel"), "none");
    assert.match(await bare.textContent("#file-status"), /cannot run casefold's WebAssembly/);
    assert.equal(await bare.isDisabled("#text"), true);
    assert.equal(await bare.isDisabled("#file"), true);
  } finally {
    await bare.close();
  }
});

test("no errors, and nothing asked of any host but the page's", () => {
  assert.deepEqual(problems, []);
});
