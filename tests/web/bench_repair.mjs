// The memory and the seconds of a repair on the page, in headless Chromium:
// a file of random plain bytes enciphered, one sector of it read as zeros,
// repaired under its key. The browser's processes' growth over the start is
// measured (where /proc tells it), in all and by kind of process (the
// browser process holds the Blobs' bytes; the page and its worker run in a
// renderer), with the module's memory at its largest and the seconds of the
// repair alone; nothing is asserted.
//
//   node tests/web/bench_repair.mjs [MEGABYTES] [bitshuf|bytesub]
import { randomBytes } from "node:crypto";
import { PageDriver, RunNative } from "./browser.mjs";

const megabytes = Number(process.argv[2] ?? 200);
const program = process.argv[3] ?? "bitshuf";
const plain = Buffer.alloc(megabytes * 1e6, randomBytes(1 << 20));
const damaged = Buffer.from(RunNative(program, "/k7", plain).output);
damaged.fill(0, 1 << 20, (1 << 20) + 512);
const driver = await PageDriver.Launch();
try {
  const page = await driver.Open();
  await driver.ChooseFile(`big${program === "bytesub" ? ".bsb" : ".bsf"}`, damaged);
  await driver.Choose(program, "repair", "7");
  const peak = driver.StartMemoryPeak();
  const started = Date.now();
  await page.click("#run-button");
  await page.waitForSelector("#result[data-outcome]", { timeout: 900000 });
  const kinds = peak(true);
  const growth = peak();
  const link = await page.$eval("#result", (result) => ({ outcome: result.dataset.outcome, ...result.querySelector("a[download]")?.dataset }));
  const mb = (bytes) => `${(bytes / 1e6).toFixed(0)} MB`;
  console.log(`${program}, ${mb(damaged.length)} damaged: ${link.outcome} in ${((Date.now() - started) / 1000).toFixed(1)} s (the repair alone ${Number(link.repairSeconds).toFixed(1)} s)`);
  const times = (bytes) => `${mb(bytes)}, ${(bytes / damaged.length).toFixed(2)} times the file`;
  console.log(`  the browser grew by ${growth === null ? "(not told)" : times(growth)}; the module's memory ${times(Number(link.moduleBytes))}`);
  if (kinds !== null) {
    console.log(`  by process: ${Object.entries(kinds).map(([kind, bytes]) => `${kind} ${times(bytes)}`).join("; ")}`);
  }
} finally {
  await driver.Close();
}
