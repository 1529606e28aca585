// The memory and the seconds of a repair on the page, in headless Chromium:
// a file of random plain bytes enciphered, one sector of it read as zeros,
// repaired under its key; with "text", plain text instead (the licences of
// /usr/share/common-licenses, or a paragraph where there are none, repeated
// to the size), a byte of it flipped in the middle as well. The browser's
// processes' growth over the start is measured (where /proc tells it), in
// all and by kind of process (the browser process holds the Blobs' bytes;
// the page and its worker run in a renderer), with the module's memory at
// its largest and the seconds of the repair alone, and of those the calls
// it makes to read the file again and to keep and read its plain bytes;
// nothing is asserted.
//
//   node tests/web/bench_repair.mjs [MEGABYTES] [bitshuf|bytesub] [text] [search]
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { PageDriver, RunNative } from "./browser.mjs";

const megabytes = Number(process.argv[2] ?? 200);
const program = process.argv[3] ?? "bitshuf";
const words = process.argv.slice(4);
// "search": the reading of the key search's sample for the repair instead.
const search = words.includes("search");
const text = words.includes("text");

function ReadTexts() {
  const folder = "/usr/share/common-licenses";
  const names = existsSync(folder) ? readdirSync(folder).sort() : [];
  const texts = names.map((name) => join(folder, name)).filter((path) => statSync(path).isFile()).map((path) => readFileSync(path));
  if (texts.length > 0) {
    return { what: `the ${texts.length} texts of ${folder}`, bytes: Buffer.concat(texts) };
  }
  const prose = "The letters came back from the old machine today, every one of them. We moved the files over a serial line, and a few bytes were hurt on the way.\n";
  return { what: "a paragraph", bytes: Buffer.from(prose) };
}

const texts = text ? ReadTexts() : null;
const plain = Buffer.alloc(megabytes * 1e6, text ? texts.bytes : randomBytes(1 << 20));
const damaged = Buffer.from(RunNative(program, "/k7", plain).output);
damaged.fill(0, 1 << 20, (1 << 20) + 512);
if (text) {
  damaged[damaged.length >> 1] ^= 4;
}
const driver = await PageDriver.Launch();
const mb = (bytes) => `${(bytes / 1e6).toFixed(0)} MB`;
const times = (bytes) => `${mb(bytes)}, ${(bytes / damaged.length).toFixed(2)} times the file`;
const ShowGrowth = (growth, kinds) => {
  console.log(`  the browser grew by ${growth === null ? "(not told)" : times(growth)}`);
  if (kinds !== null) {
    console.log(`  by process: ${Object.entries(kinds).map(([kind, bytes]) => `${kind} ${times(bytes)}`).join("; ")}`);
  }
};
try {
  // One search worker: the sample's reading is what is measured.
  const page = await driver.Open(undefined, search ? { workers: 1 } : {});
  await driver.ChooseFile(`big${program === "bytesub" ? ".bsb" : ".bsf"}`, damaged);
  await driver.Choose(program, "repair", "7");
  const peak = driver.StartMemoryPeak();
  const started = Date.now();
  if (search) {
    await page.click("#search-button");
    await page.waitForFunction(() => !/^Reading the file/.test(document.getElementById("search-status").textContent), { timeout: 900000 });
    const kinds = peak(true);
    console.log(`${program}, ${mb(damaged.length)} damaged: the search's sample read in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    ShowGrowth(peak(), kinds);
    await page.click("#search-cancel-button");
  } else {
    await page.click("#run-button");
    await page.waitForSelector("#result[data-outcome]", { timeout: 900000 });
    const kinds = peak(true);
    const growth = peak();
    const link = await page.$eval("#result", (result) => ({ outcome: result.dataset.outcome, ...result.querySelector("a[download]")?.dataset }));
    console.log(`${program}, ${mb(damaged.length)} damaged${text ? `, plain text (${texts.what})` : ""}: ${link.outcome} in ${((Date.now() - started) / 1000).toFixed(1)} s (the repair alone ${Number(link.repairSeconds).toFixed(1)} s, of which ${Number(link.filesSeconds).toFixed(1)} s reading the file again and keeping and reading the plain bytes)`);
    ShowGrowth(growth, kinds);
    console.log(`  the module's memory ${times(Number(link.moduleBytes))}`);
  }
} finally {
  await driver.Close();
}
