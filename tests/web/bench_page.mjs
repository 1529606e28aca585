// Throughput of the page in headless Chromium, as a person gets it: the
// seconds the page itself reports from the click to the saved result, for
// each program and direction; the longest pause of the page's main thread
// during a job; and the key search's key classes per second on N workers.
//
//   node tests/web/bench_page.mjs [MEGABYTES] [WORKER COUNTS...]
// BENCH_NO_SEARCH=1 measures the throughput only; BENCH_WHOLE_BITSHUF=1 adds
// the whole bitshuf search on 4 workers or more; BENCH_PROGRAM=bytesub (or
// bitshuf) one program's searches only; FILTER_WEB_PAGE picks the page.
import { randomBytes } from "node:crypto";
import { PageDriver, RunNative } from "./browser.mjs";

const megabytes = Number(process.argv[2] ?? 64);
const workerCounts = process.argv.slice(3).map(Number);
const size = megabytes * 1e6;
const driver = await PageDriver.Launch();

async function Measure(name, bytes, program, decipher, key) {
  await driver.ChooseFile(name, bytes);
  await driver.Choose(program, decipher, key);
  // The main thread's longest pause while the job runs.
  await driver.Page.evaluate(() => {
    window.longestPause = 0;
    let last = performance.now();
    window.pauseProbe = setInterval(() => {
      const now = performance.now();
      window.longestPause = Math.max(window.longestPause, now - last);
      last = now;
    }, 10);
  });
  const result = await driver.RunAndSave();
  const pause = await driver.Page.evaluate(() => {
    clearInterval(window.pauseProbe);
    return window.longestPause;
  });
  return { seconds: result.seconds, cipherSeconds: result.cipherSeconds, pause, bytes: result.bytes };
}

try {
  await driver.Open();
  const plain = randomBytes(size);
  console.log(`page throughput, ${megabytes} MB of random bytes, MB = 10^6 bytes of input`);
  console.log("| program | direction | s | MB/s | MB/s in the C++ code alone | longest main-thread pause, ms |");
  console.log("| --- | --- | ---: | ---: | ---: | ---: |");
  for (const program of ["bytesub", "bitshuf"]) {
    const cipher = RunNative(program, "/k77", plain).output;
    for (const [direction, input] of [["encipher", plain], ["decipher", cipher]]) {
      let best = null;
      for (let run = 0; run < 3; ++run) {
        const measured = await Measure("bench.bin", input, program, direction === "decipher", "77");
        if (!best || measured.seconds < best.seconds) {
          best = measured;
        }
      }
      const rate = input.length / 1e6 / best.seconds;
      const cipherRate = input.length / 1e6 / best.cipherSeconds;
      console.log(`| ${program} | ${direction} | ${best.seconds.toFixed(2)} | ${rate.toFixed(0)} | ${cipherRate.toFixed(0)} | ${best.pause.toFixed(0)} |`);
    }
  }

  // The key search: bytesub with 8 known bytes over all 2^24 classes, and
  // bitshuf over the first 2^24 classes (BENCH_BITSHUF_LAST sets the last).
  const text = Buffer.from("Dear Jo, the letters are back. ".repeat(200));
  const searches = [
    { program: "bytesub", key: "1234567", known: "Dear Jo,", first: "", end: "" },
    { program: "bitshuf", key: "1234567", known: "", first: "0", end: String(process.env.BENCH_BITSHUF_LAST ?? (1 << 24) - 1) },
  ];
  const counts = process.env.BENCH_NO_SEARCH ? [] : workerCounts.length > 0 ? workerCounts : [1, 4, 8, 15];
  if (process.env.BENCH_WHOLE_BITSHUF) {
    // The whole bitshuf search, on 4 workers or more only.
    searches.push({ program: "bitshuf", key: "1234567", known: "", first: "", end: "", least: 4 });
  }
  console.log("\nkey search, classes per second");
  console.log("| search | workers | classes | s | of which starting the workers | classes/s | found |");
  console.log("| --- | ---: | ---: | ---: | ---: | ---: | --- |");
  const only = process.env.BENCH_PROGRAM; // one program's searches only
  for (const search of searches.filter((entry) => !only || entry.program === only)) {
    const stream = RunNative(search.program, `/k${search.key}`, text).output;
    for (const workers of counts.filter((count) => count >= (search.least ?? 1))) {
      await driver.Open(undefined, { workers });
      await driver.ChooseFile(`letter.${search.program === "bitshuf" ? "bsf" : "bsb"}`, stream);
      await driver.Page.click(`input[name=program][value=${search.program}]`);
      await driver.Page.type("#known-input", search.known);
      await driver.Page.click("details summary");
      await driver.Page.type("#range-first", search.first);
      await driver.Page.type("#range-end", search.end);
      await driver.Page.click("#search-button");
      await driver.Page.waitForSelector("#candidates[data-outcome]", { timeout: 3600e3 });
      const outcome = await driver.Page.$eval("#candidates", (list) => ({
        seconds: Number(list.dataset.seconds),
        openSeconds: Number(list.dataset.openSeconds),
        rate: Number(list.dataset.rate),
        workers: Number(list.dataset.workers),
        first: list.querySelector("strong")?.textContent ?? "none",
      }));
      const classes = search.end === "" ? (search.program === "bitshuf" ? 2 ** 28 : 2 ** 24) : Number(search.end) - Number(search.first || 0) + 1;
      console.log(`| ${search.program}${search.known ? " with known bytes" : ""} | ${outcome.workers} | ${classes} | ${outcome.seconds.toFixed(2)} | ${outcome.openSeconds.toFixed(2)} | ${outcome.rate} | ${outcome.first} |`);
    }
  }
} finally {
  await driver.Close();
}
