// Shared by the browser tests and the page benchmark: headless Chromium from
// the system, the built page, the native programs, and the page driven as a
// person would: a file chosen, the choices made, the key typed, the result
// saved through the browser's download.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";

export const RepoDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const PagePath = resolve(process.env.FILTER_WEB_PAGE ?? join(RepoDir, "build/web/page/index.html"));
export const NativeDir = resolve(process.env.FILTER_NATIVE_DIR ?? join(RepoDir, "build/test"));
export const BrowserPath = process.env.FILTER_CHROMIUM ?? "/usr/bin/chromium";

export function NativeProgram(program) {
  return join(NativeDir, "programs", program, program);
}

// The native program's output and status for `input` under `tail`.
export function RunNative(program, tail, input) {
  const run = spawnSync(NativeProgram(program), tail.split(" ").filter((word) => word !== ""), {
    input,
    maxBuffer: 1 << 30,
    env: { PATH: process.env.PATH },
  });
  if (run.error) {
    throw run.error;
  }
  return { output: run.stdout, status: run.status, message: run.stderr.toString() };
}

export class PageDriver {
  static async Launch() {
    const driver = new PageDriver();
    driver.Scratch = mkdtempSync(join(tmpdir(), "filter-web-"));
    driver.Downloads = join(driver.Scratch, "downloads");
    const args = [
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${join(driver.Scratch, "profile")}`,
    ];
    if (process.env.FILTER_JS_FLAGS) {
      args.push(`--js-flags=${process.env.FILTER_JS_FLAGS}`); // V8 settings, for measurements
    }
    if (process.getuid?.() === 0) {
      args.push("--no-sandbox"); // Chromium's sandbox refuses to run as root
    }
    driver.Browser = await puppeteer.launch({
      executablePath: BrowserPath,
      headless: true,
      args,
      defaultViewport: { width: 1000, height: 900 },
    });
    driver.FileCount = 0;
    return driver;
  }

  // Opens the page; every request it makes is kept in `Requests`. With
  // `workers`, the page sees that many cores.
  async Open(url = pathToFileURL(PagePath).href, { workers } = {}) {
    this.Page?.close();
    const page = await this.Browser.newPage();
    if (workers) {
      await page.evaluateOnNewDocument((count) => {
        Object.defineProperty(Navigator.prototype, "hardwareConcurrency", { get: () => count });
      }, workers);
    }
    this.Page = page;
    this.Requests = [];
    this.PolicyViolations = []; // every error on the console, a refused request among them
    page.on("request", (request) => this.Requests.push(request.url()));
    page.on("console", (message) => {
      if (message.type() === "error") {
        this.PolicyViolations.push(message.text());
      }
    });
    const session = await page.createCDPSession();
    await session.send("Browser.setDownloadBehavior", {
      behavior: "allow",
      downloadPath: this.Downloads,
    });
    await page.goto(url);
    await page.waitForSelector("body[data-ready=true]", { timeout: 20000 });
    return page;
  }

  // Chooses the file `name` holding `bytes`, as the file picker does, and
  // waits for the page's verdict on it. The file stays until Close: the page
  // reads it only when the job runs.
  async ChooseFile(name, bytes) {
    const folder = join(this.Scratch, `in-${this.FileCount++}`);
    mkdirSync(folder, { recursive: true });
    const path = join(folder, name);
    writeFileSync(path, bytes);
    const input = await this.Page.$("#file-input");
    await input.uploadFile(path);
    await this.Page.waitForFunction(
      () => !document.getElementById("file-info").textContent.endsWith("Looking at it…") &&
        document.getElementById("file-info").textContent !== "No file chosen yet.",
    );
    return this.Page.$eval("#file-info", (element) => element.textContent);
  }

  // `task` is "encipher", "decipher" or "repair"; true and false stand for
  // deciphering and enciphering.
  async Choose(program, task, keyText) {
    const value = typeof task === "string" ? task : task ? "decipher" : "encipher";
    await this.Page.click(`input[name=program][value=${program}]`);
    await this.Page.click(`input[name=direction][value=${value}]`);
    await this.SetKey(keyText);
  }

  async SetKey(keyText) {
    await this.Page.$eval("#key-input", (input) => {
      input.value = "";
    });
    await this.Page.type("#key-input", keyText);
  }

  // Runs the job and saves the result; its bytes, its name, the page's
  // messages and, of a repair, its report's lines and whether it was whole.
  async RunAndSave() {
    rmSync(this.Downloads, { recursive: true, force: true });
    await this.Page.click("#run-button");
    await this.Page.waitForSelector("#result[data-outcome]", { timeout: 120000 });
    const outcome = await this.Page.$eval("#result", (element) => ({
      outcome: element.dataset.outcome,
      messages: [...element.querySelectorAll("p")].map((p) => ({ kind: p.className, text: p.textContent })),
      report: [...element.querySelectorAll("#repair-report li")].map((item) => item.textContent),
      whole: element.dataset.whole,
    }));
    if (outcome.outcome !== "done") {
      return outcome;
    }
    const link = await this.Page.$("#result a[download]");
    outcome.name = await link.evaluate((element) => element.download);
    outcome.seconds = Number(await link.evaluate((element) => element.dataset.seconds));
    outcome.cipherSeconds = Number(await link.evaluate((element) => element.dataset.cipherSeconds));
    await link.click();
    outcome.bytes = await this.WaitForDownload(outcome.name);
    return outcome;
  }

  async WaitForDownload(name) {
    const path = join(this.Downloads, name);
    for (let tries = 0; tries < 600; ++tries) {
      if (existsSync(path) && !readdirSync(this.Downloads).some((file) => file.endsWith(".crdownload"))) {
        return readFileSync(path);
      }
      await new Promise((wake) => setTimeout(wake, 50));
    }
    throw new Error(`no download of ${name}`);
  }

  // The browser's processes: the browser itself and every process below it
  // (the page's renderer, which runs its workers, and the helpers), by
  // their /proc entries; none where there is no /proc.
  ListProcesses() {
    const root = this.Browser.process()?.pid;
    if (!root || !existsSync("/proc/self/status")) {
      return [];
    }
    const parents = new Map();
    for (const entry of readdirSync("/proc")) {
      if (!/^[0-9]+$/.test(entry)) {
        continue;
      }
      try {
        // The parent is the 4th field, after the name in parentheses.
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      } catch {
        // ended meanwhile
      }
    }
    const found = [root];
    for (let at = 0; at < found.length; ++at) {
      for (const [pid, parent] of parents) {
        if (parent === found[at]) {
          found.push(pid);
        }
      }
    }
    return found;
  }

  // Starts a measurement of the browser's memory: each process's peak
  // resident size is set back to its present size. Returns a function that
  // gives the most the processes together grew by since, in bytes, or null
  // where the system cannot tell; given `byKind`, each kind of process's
  // growth instead ({ browser, renderer, ... }: the browser process holds
  // the Blobs' bytes, the page and its workers run in a renderer).
  StartMemoryPeak() {
    const read = (pid, field) => {
      const found = new RegExp(`^${field}:\\s+([0-9]+) kB$`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      return found ? Number(found[1]) * 1024 : NaN;
    };
    const start = new Map();
    try {
      for (const pid of this.ListProcesses()) {
        writeFileSync(`/proc/${pid}/clear_refs`, "5"); // the peak back to the present size
        start.set(pid, read(pid, "VmRSS"));
      }
    } catch {
      return () => null;
    }
    const kindOf = (pid) => /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8"))?.[1] ?? "browser";
    return (byKind = false) => {
      let growth = 0;
      const kinds = {};
      for (const [pid, before] of start) {
        try {
          const grown = Math.max(0, read(pid, "VmHWM") - before);
          growth += grown;
          const kind = kindOf(pid);
          kinds[kind] = (kinds[kind] ?? 0) + grown;
        } catch {
          // a process that ended gave its memory back
        }
      }
      if (!Number.isFinite(growth) || start.size === 0) {
        return null;
      }
      return byKind ? kinds : growth;
    };
  }

  async Close() {
    await this.Browser?.close();
    rmSync(this.Scratch, { recursive: true, force: true });
  }
}
