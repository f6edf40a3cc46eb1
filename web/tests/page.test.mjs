// The page in Chromium: what typing shows, and files folded through the file
// input and by dropping, checked against the native program's bytes.
//
//   CASEFOLD_WEB_ROOT=build/web CASEFOLD_PROGRAM=build/casefold node --test web/tests/page.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, statSync, rmSync, openSync, writeSync, closeSync } from "node:fs";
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
import { protectedBytes, foldBytes, CHUNK_TEXT_MAX } from "./rules_model.mjs";

const SHORT = 10_000;
const FILE_WAIT = 120_000;

let server;
let otherServer; // for pages other than the one under test, whose requests are not counted
let loaded; // how many requests the page made to load, its worker's included
let browser;
let page;
let temp;
const problems = [];

before(async () => {
  nativeProgram();
  temp = tempDir("casefold-page-");
  server = await serve(webRoot());
  otherServer = await serve(webRoot());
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
  loaded = server.log.length;
  // The test takes each chosen File here, before the page clears the input.
  await page.evaluate(() =>
    document.addEventListener("change", (event) => (window.chosenFile = event.target.files?.[0]), { capture: true }),
  );
});

after(async () => {
  await browser?.close();
  await server?.close();
  await otherServer?.close();
  temp?.remove();
});

// #marked as text with each <mark> written ⟦like this⟧, followed by ✂ where
// a 511-byte cut ends it.
const markedAsText = () =>
  page.$eval("#marked", (view) =>
    [...view.childNodes]
      .flatMap((node) => (node.className === "piece" ? [...node.childNodes] : [node]))
      .map((node) =>
        node.nodeName === "MARK"
          ? `⟦${node.textContent}⟧${node.classList.contains("cut") ? "✂" : ""}`
          : node.nodeType === 3
            ? node.textContent
            : `<${node.nodeName}>`,
      )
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
    "A".repeat(505) + "⟦%ABCDE⟧✂FGHIJ",
  ],
  [
    "a cut inside a protected run parts it, and the next chunk opens its own",
    "A".repeat(509) + '"BCD"E',
    "a".repeat(509) + '"Bcd"E',
    "A".repeat(509) + '⟦"B⟧✂CD⟦"E⟧',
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

// What the views should hold for `text`, by the plain rules over its UTF-8
// (a lone surrogate is the 3 bytes of U+FFFD): a character is marked when
// any of its bytes is protected, and a 511-byte cut that falls on a
// protected byte ends its run.
function expectedViews(text) {
  const bytes = Buffer.from(text, "utf8");
  const mask = protectedBytes(bytes);
  const out = foldBytes(bytes);
  let folded = "";
  let marked = "";
  let inMark = false;
  let at = 0;
  let seen = 0;
  for (const ch of text) {
    const size = Buffer.byteLength(ch, "utf8");
    const p = mask.subarray(at, at + size).includes(1);
    let cut = false;
    for (let k = at; k < at + size; k++) {
      seen++;
      if (bytes[k] === 0x0a || seen === CHUNK_TEXT_MAX) {
        cut ||= bytes[k] !== 0x0a && mask[k] === 1;
        seen = 0;
      }
    }
    if (p !== inMark) marked += p ? "⟦" : "⟧";
    inMark = p;
    marked += ch;
    folded += size === 1 ? String.fromCharCode(out[at]) : ch;
    if (cut) {
      marked += "⟧✂";
      inMark = false;
    }
    at += size;
  }
  if (inMark) marked += "⟧";
  return { folded, marked };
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

test("a file chosen while another is being folded replaces it, with the host offline", { timeout: 120_000 }, async () => {
  const big = join(temp.dir, "first.txt");
  writeFileSync(big, generateInput(64 * 1024 * 1024, 28));
  const small = join(temp.dir, "second.txt");
  writeFileSync(small, 'SECOND "File"\n');
  // With the host gone: the worker is told to give the first file up, not
  // ended, so nothing need be fetched again.
  server.offline = true;
  let saved, name;
  try {
    ({ saved, name } = await foldThroughPage(async () => {
      await page.setInputFiles("#file", big);
      await page.setInputFiles("#file", small);
    }));
  } finally {
    server.offline = false;
  }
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
    dt.items.add(window.chosenFile);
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
  // Evaluated, not added as a script: the page's policy refuses inline scripts.
  await page.evaluate(readFileSync(axe, "utf8"));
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

test("nothing leaves the page or its worker: fetches, images, prefetches, sockets and forms are refused", async () => {
  const before = server.log.length;
  const otherBefore = otherServer.log.length;
  const target = server.url;
  // A prefetch of the page's own host passes, as a script of its own would
  // ('self'); one of any other host does not.
  const elsewhere = otherServer.url;
  await page.evaluate(async ([target, elsewhere]) => {
    const tries = [
      fetch(`${target}leak-fetch`, { method: "POST", body: "x" }).catch(() => {}),
      new Promise((done) => {
        const image = new Image();
        image.onload = image.onerror = done;
        image.src = `${target}leak-image.png`;
      }),
    ];
    const prefetch = document.createElement("link");
    prefetch.rel = "prefetch";
    prefetch.href = `${elsewhere}leak-prefetch`;
    document.head.append(prefetch);
    try {
      new WebSocket(`${target.replace("http", "ws")}leak-socket`);
    } catch {}
    const form = document.createElement("form");
    form.method = "post";
    form.action = `${target}leak-form`;
    form.target = "_blank";
    document.body.append(form);
    try {
      form.submit();
    } catch {}
    form.remove();
    await Promise.all(tries);
    prefetch.remove();
  }, [target, elsewhere]);
  const [worker] = page.workers();
  assert.ok(worker, "the page has its worker");
  await worker.evaluate(async (target) => {
    await fetch(`${target}leak-worker-fetch`, { method: "POST", body: "x" }).catch(() => {});
    try {
      new WebSocket(`${target.replace("http", "ws")}leak-worker-socket`);
    } catch {}
    await new Promise((done) => setTimeout(done, 300));
  }, target);
  await new Promise((done) => setTimeout(done, 500));
  // What was tried and refused is no problem; the servers' logs say it never arrived.
  problems.splice(0, problems.length, ...problems.filter((p) => !/Content Security Policy|Refused to|WebSocket|\/leak-/.test(p)));
  assert.deepEqual(server.log.slice(before), []);
  assert.deepEqual(otherServer.log.slice(otherBefore), []);
});

test("a folded page or image is a download, never shown: its script does not run", { timeout: 60_000 }, async () => {
  const input = join(temp.dir, "Page.html");
  // Its script folds to itself: nothing in it is upper case.
  writeFileSync(input, '<!doctype html><TITLE>RAN</TITLE><SCRIPT>document.cookie = "ran=yes"</SCRIPT>\n');
  const { saved, name } = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(name, "Page.folded.html");
  assert.equal(readFileSync(saved, "latin1"), '<!doctype html><title>ran</title><script>document.cookie = "ran=yes"</script>\n');
  // Opened from its link in a tab of its own, as "open in new tab" does.
  const href = await page.getAttribute("#download", "href");
  const tab = await browser.context.newPage();
  try {
    const downloaded = tab.waitForEvent("download", { timeout: SHORT });
    await tab.goto(href).catch(() => {});
    await (await downloaded).delete();
  } finally {
    await tab.close();
    // Frames are drawn again only for the tab in front.
    await page.bringToFront();
  }
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /ran=yes/);
});

test("a file chosen again after it was edited is folded again", { timeout: 60_000 }, async () => {
  const input = join(temp.dir, "edited.txt");
  writeFileSync(input, "FIRST version\n");
  const first = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(readFileSync(first.saved, "latin1"), "first version\n");
  assert.equal(await page.$eval("#file", (input) => input.files.length), 0, "the input is cleared once its file is taken");
  writeFileSync(input, "SECOND Version, LONGER\n");
  const second = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(readFileSync(second.saved, "latin1"), "second version, longer\n");
});

test("of several files dropped at once, the first is folded and the page says so", { timeout: 60_000 }, async () => {
  const { saved, name } = await foldThroughPage(async () => {
    const transfer = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["ONE\n"], "one.txt"));
      dt.items.add(new File(["TWO\n"], "two.txt"));
      return dt;
    });
    await page.dispatchEvent("#drop", "drop", { dataTransfer: transfer });
  });
  assert.match(await page.textContent("#file-status"), /^Folded one\.txt in .*Of the 2 files dropped, this page folds one at a time: drop two\.txt by itself\.$/);
  assert.equal(name, "one.folded.txt");
  assert.equal(readFileSync(saved, "latin1"), "one\n");
});

test("sizes and names: one byte is a byte, and a name's own direction stays inside it", { timeout: 60_000 }, async () => {
  const input = join(temp.dir, "evil\u202Etxt.exe");
  writeFileSync(input, "A");
  const { saved } = await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(readFileSync(saved, "latin1"), "a");
  assert.match(await page.textContent("#download"), /\(1 byte\)$/);
  for (const where of ["#download", "#file-status"]) {
    const names = await page.$$eval(`${where} bdi`, (all) => all.map((bdi) => bdi.textContent));
    assert.ok(names.some((n) => n.includes("\u202E")), `${where} sets the name apart in a <bdi>`);
  }
});

test("only the newest result stays on disk; earlier ones are removed", { timeout: 60_000 }, async () => {
  for (const content of ["ONE\n", "TWO\n", "THREE\n"]) {
    const input = join(temp.dir, "again.txt");
    writeFileSync(input, content);
    await foldThroughPage(() => page.setInputFiles("#file", input));
  }
  const entries = await page.evaluate(async () => {
    const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle("folded");
    const names = [];
    for await (const name of folder.keys()) names.push(name);
    return names.length;
  });
  assert.equal(entries, 1);
});

test("where the site's share of the disk is too small, the page says how much it needs", { timeout: 60_000 }, async () => {
  const cdp = await browser.context.newCDPSession(page);
  const origin = new URL(server.url).origin;
  await cdp.send("Storage.overrideQuotaForOrigin", { origin, quotaSize: 4 << 20 });
  try {
    const input = join(temp.dir, "too big.txt");
    writeFileSync(input, Buffer.alloc(16 << 20, 0x41));
    await page.setInputFiles("#file", input);
    await page.waitForFunction(() => /Could not fold/.test(document.getElementById("file-status").textContent), null, {
      timeout: FILE_WAIT,
    });
    assert.match(await page.textContent("#file-status"), /^Could not fold too big\.txt: its folded copy needs 16\.0 MiB of disk space/);
    assert.equal(await page.isHidden("#download"), true);
    rmSync(input);
  } finally {
    await cdp.send("Storage.overrideQuotaForOrigin", { origin });
    await cdp.detach();
  }
});

test("Save as… writes the folded file to the file the person picks", { timeout: 60_000 }, async () => {
  const input = join(temp.dir, "save.txt");
  writeFileSync(input, 'SAVE "Me" NOW\n');
  // The dialog, which a headless browser cannot show, stood in for by a file
  // of the site's own storage.
  await page.evaluate(() => {
    window.showSaveFilePicker = async ({ suggestedName }) => {
      window.pickedName = suggestedName;
      return (await navigator.storage.getDirectory()).getFileHandle("picked.txt", { create: true });
    };
  });
  await foldThroughPage(() => page.setInputFiles("#file", input));
  assert.equal(await page.isVisible("#save-as"), true);
  await page.click("#save-as");
  await page.waitForFunction(() => /^Saved /.test(document.getElementById("file-status").textContent), null, { timeout: SHORT });
  const [picked, content] = await page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    const file = await (await root.getFileHandle("picked.txt")).getFile();
    const text = await file.text();
    await root.removeEntry("picked.txt");
    delete window.showSaveFilePicker;
    return [window.pickedName, text];
  });
  assert.equal(picked, "save.folded.txt");
  assert.equal(content, 'save "Me" now\n');
});

test("a pasted carriage return stays one: the views fold it as it is, also after an edit", async () => {
  const setText = (value) =>
    page.$eval("#text", (area, value) => {
      area.value = value;
      area.dispatchEvent(new InputEvent("input", { inputType: "insertReplacementText", bubbles: true }));
    }, value);
  await setText("");
  await page.focus("#text");
  const paste = (value) =>
    page.$eval("#text", (area, value) => {
      const data = new DataTransfer();
      data.setData("text/plain", value);
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, value);
  await paste("%note\rKEEP\r\nNEXT");
  await expectViews("%note\rKEEP\r\nnext", "⟦%note\rKEEP\r\n⟧NEXT");
  await page.waitForSelector("#text-note:not([hidden])", { timeout: SHORT });
  assert.match(await page.textContent("#text-note"), /2 carriage returns/);
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" AB");
  await expectViews("%note\rKEEP\r\nnext ab", "⟦%note\rKEEP\r\n⟧NEXT AB");
  await page.keyboard.press("Control+Home");
  await page.keyboard.type("X");
  await expectViews("x%note\rKEEP\r\nnext ab", "X⟦%note\rKEEP\r\n⟧NEXT AB");
  await setText("plain");
  await expectViews("plain", "plain");
  await page.waitForSelector("#text-note[hidden]", { state: "attached", timeout: SHORT });
});

test("a 20 MB paste never holds the page up for 200 ms, shows a bounded part, and downloads whole", { timeout: 120_000 }, async (t) => {
  const text = generateInput(20 * 1000 * 1000, 31).toString("latin1").replace(/[\r\x80-\xff]/g, "x");
  const input = join(temp.dir, "paste.txt");
  writeFileSync(input, text, "latin1");
  const expected = await nativeHash(input);
  rmSync(input);
  // The text reaches the textarea as a paste does; the textarea's own layout
  // is done before the heartbeat starts, so what it measures is the page's.
  const worst = await page.$eval("#text", async (area, value) => {
    area.value = "";
    void area.scrollHeight;
    await new Promise((done) => setTimeout(done, 300));
    area.value = value;
    void area.scrollHeight;
    // and painted
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
    let last = performance.now();
    let worst = 0;
    const beat = setInterval(() => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
    }, 10);
    last = performance.now();
    area.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste", bubbles: true }));
    const view = document.getElementById("folded");
    const busy = view.getAttribute("aria-busy") === "true";
    const deadline = performance.now() + 20_000;
    while (view.getAttribute("aria-busy") === "true" && performance.now() < deadline) {
      await new Promise((done) => setTimeout(done, 20));
    }
    await new Promise((done) => setTimeout(done, 1500));
    clearInterval(beat);
    return busy ? worst : -1;
  }, text);
  assert.notEqual(worst, -1, "the views show that work is under way");
  t.diagnostic(`the main thread was held up for ${worst.toFixed(0)} ms at most`);
  assert.ok(worst < 200, `the main thread was held up for ${worst.toFixed(0)} ms`);
  const shown = await page.$eval("#folded", (view) => view.textContent.length);
  assert.ok(shown < 200_000, `the folded view holds ${shown} characters`);
  assert.match(await page.textContent("#view-note"), /first 65,536 of its 20,000,000 characters/);
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: FILE_WAIT }), page.click("#download-text")]);
  assert.equal(await sha256File(await download.path()), expected.hash);
  await download.delete();
  await page.fill("#text", "");
});

test("a file of 1 GiB is folded to disk and downloads as the native program folds it", { timeout: 600_000 }, async () => {
  // 1 GiB and a little, from a part written over and over, so that writing
  // it costs little.
  const part = generateInput(64 << 20, 41);
  const input = join(temp.dir, "huge.tex");
  const out = openSync(input, "w");
  for (let i = 0; i < 16; i++) writeSync(out, part);
  writeSync(out, part.subarray(0, 4099));
  closeSync(out);
  try {
    const expected = await nativeHash(input);
    assert.equal(expected.size, (1 << 30) + 4099);
    const { saved, name } = await foldThroughPage(() => page.setInputFiles("#file", input));
    assert.equal(name, "huge.folded.tex");
    assert.equal(statSync(saved).size, expected.size);
    assert.equal(await sha256File(saved), expected.hash);
  } finally {
    rmSync(input, { force: true });
    await lastDownload?.delete();
    lastDownload = null;
  }
});

test("without WebAssembly the page says so, offers nothing to fold, and a drop leaves that said", async () => {
  const bare = await browser.context.newPage();
  const errors = [];
  bare.on("pageerror", (error) => errors.push(error.message));
  try {
    await bare.addInitScript(() => delete globalThis.WebAssembly);
    await bare.goto(otherServer.url);
    await bare.waitForSelector("body[data-ready]", { state: "attached", timeout: SHORT });
    assert.equal(await bare.textContent("#kernel"), "none");
    assert.match(await bare.textContent("#file-status"), /cannot run casefold's WebAssembly/);
    assert.equal(await bare.isDisabled("#text"), true);
    assert.equal(await bare.isDisabled("#file"), true);
    const transfer = await bare.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["ABC"], "dropped.txt"));
      return dt;
    });
    await bare.dispatchEvent("#drop", "drop", { dataTransfer: transfer });
    await bare.waitForTimeout(300);
    assert.match(await bare.textContent("#file-status"), /cannot run casefold's WebAssembly/);
    assert.deepEqual(errors, []);
  } finally {
    await bare.close();
  }
});

test("with JavaScript off, the controls are off too and the page says why", async () => {
  const { context, close } = await launch({ javaScriptEnabled: false });
  try {
    const off = context.pages()[0] ?? (await context.newPage());
    await off.goto(otherServer.url);
    assert.equal(await off.isDisabled("#text"), true);
    assert.equal(await off.isDisabled("#file"), true);
    assert.match(await off.textContent("noscript"), /JavaScript/);
  } finally {
    await close();
  }
});

test("the headers shipped for servers carry the page's own policy, and what only a header can", () => {
  const meta = readFileSync(join(webRoot(), "index.html"), "utf8").match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1];
  for (const file of ["_headers", "servers/_headers", "servers/nginx.conf", "servers/htaccess", "servers/Caddyfile"]) {
    const shipped = readFileSync(join(webRoot(), file), "utf8");
    assert.ok(shipped.includes(`${meta}; frame-ancestors 'none'`), `${file} holds the page's policy`);
    assert.match(shipped, /nosniff/, `${file} says nosniff`);
  }
});

test("after the page has loaded, it asks its host for nothing more", () => {
  assert.deepEqual(server.log.slice(loaded), []);
});

test("no errors, and nothing asked of any host but the page's", () => {
  assert.deepEqual(problems, []);
});
