import { randomBytes } from "node:crypto";
import { PageDriver, RunNative } from "./browser.mjs";
const size = Number(process.argv[2] ?? 200e6);
const program = process.argv[3] ?? "bitshuf";
const plain = Buffer.alloc(size, randomBytes(1 << 20));
let stream = RunNative(program, "/k7", plain).output;
stream = Buffer.from(stream); stream.fill(0, 1 << 20, (1 << 20) + 512); // an unreadable sector
const driver = await PageDriver.Launch();
const page = await driver.Open();
await driver.ChooseFile("big.bsf", stream);
await driver.Choose(program, "repair", "7");
const peak = driver.StartMemoryPeak();
const t0 = Date.now();
await page.click("#run-button");
await page.waitForSelector("#result[data-outcome]", { timeout: 900000 });
const growth = peak();
const info = await page.evaluate(() => ({ outcome: document.getElementById("result").dataset.outcome, text: document.getElementById("result").textContent.slice(0, 400), secs: document.querySelector("#result a")?.dataset.repairSeconds }));
console.log(JSON.stringify({ program, size: stream.length, growthMB: growth / 1e6, ratio: growth / stream.length, wallSeconds: (Date.now() - t0) / 1000, ...info }));
await driver.Close();
