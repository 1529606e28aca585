// The web page in headless Chromium, driven as a person would, against the
// native programs: the same bytes out for the known answers and for random
// inputs, both programs, both directions; the identification; a key search
// on a small range; the key field's rules; no network request of any kind;
// and a screenshot of the page.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";
import { PageDriver, PagePath, RepoDir, RunNative } from "./browser.mjs";

const KnownAnswers = JSON.parse(readFileSync(join(RepoDir, "tests/data/known-answers.json"), "utf8"));
const ArtifactDir = join(RepoDir, "build/web");

let driver;
before(async () => {
  driver = await PageDriver.Launch();
  await driver.Open();
});
after(async () => {
  await driver?.Close();
});

// The key as the known answers' command tails give it.
function KeyOfTail(tail) {
  const match = /\/k\s*(-?[0-9]+)/i.exec(tail);
  assert.ok(match, `tail ${tail}`);
  return match[1];
}

// The known answers whose last block is count-closed, which the page warns
// of: a stream so cut short at a block boundary looks the same.
const CountClosedEnds = new Set([" /k2147483647", " /k-2147483647"]);
const CutShortWarning =
  "The file may have been cut short at a 512-byte boundary: its last block is not the closing block that ends most files. A complete file also ends so, rarely.";

const Ending = { bitshuf: ".bsf", bytesub: ".bsb" };

// The page's problems and warnings about a finished job.
function Complaints(result) {
  return result.messages.filter((m) => m.kind === "problem" || m.kind === "warning").map((m) => m.text);
}

async function RunPage(name, bytes, program, decipher, keyText) {
  await driver.ChooseFile(name, bytes);
  await driver.Choose(program, decipher, keyText);
  return driver.RunAndSave();
}

describe("the page's bytes equal the native programs'", () => {
  for (const answer of KnownAnswers.filters) {
    const key = KeyOfTail(answer.tail);
    const plain = Buffer.from(answer.plain_hex, "hex");
    const cipher = Buffer.from(answer.cipher_hex, "hex");
    test(`known answer: ${answer.program} /k${key}, ${plain.length} bytes, encipher`, async () => {
      const result = await RunPage("plain.txt", plain, answer.program, false, key);
      assert.equal(result.outcome, "done");
      assert.equal(result.name, `plain.txt${Ending[answer.program]}`);
      assert.ok(result.bytes.equals(cipher));
    });
    test(`known answer: ${answer.program} /k${key}, ${plain.length} bytes, decipher`, async () => {
      const result = await RunPage(`plain.txt${Ending[answer.program]}`, cipher, answer.program, true, key);
      assert.equal(result.outcome, "done");
      assert.equal(result.name, "plain.txt");
      assert.ok(result.bytes.equals(plain));
      const ending = answer.program === "bitshuf" && CountClosedEnds.has(answer.tail);
      assert.deepEqual(Complaints(result), ending ? [CutShortWarning] : []);
    });
  }

  // Around the block size and the page's 1 MiB pieces, and up to 5 MB.
  const sizes = [0, 1, 509, 510, 511, 512, 513, 1048575, 1048576, 1048577, 3000001, 5000000];
  for (const program of ["bitshuf", "bytesub"]) {
    for (const size of sizes) {
      test(`random ${size} bytes: ${program}, both directions`, async () => {
        const key = String((size * 7919) % 2147483647 - 1000);
        const plain = randomBytes(size);
        const native = RunNative(program, `/k${key}`, plain);
        assert.equal(native.status, 0);
        const enciphered = await RunPage("data.bin", plain, program, false, key);
        assert.ok(enciphered.bytes.equals(native.output), "enciphered");
        const deciphered = await RunPage("data.bin", native.output, program, true, key);
        assert.ok(deciphered.bytes.equals(plain), "deciphered");
      });
    }
  }
});

describe("damaged input and wrong keys: the same bytes as the programs, said plainly", () => {
  const plain = Buffer.from("The quick brown fox jumps over the lazy dog. ".repeat(40));
  const stream = RunNative("bitshuf", "/k4242", plain).output; // 4 blocks
  const zeros = Buffer.alloc(512); // no balance byte under any key
  const cases = [
    {
      name: "a block that cannot be deciphered",
      input: Buffer.concat([stream.subarray(0, 1024), zeros, stream.subarray(1024)]),
      key: "4242",
      problem: /^Block 3 \(of 512 bytes\) cannot be deciphered/,
    },
    {
      name: "cut inside a block",
      input: stream.subarray(0, 1300),
      key: "4242",
      problem: /^The file ends inside a block: .* The last 276 bytes give nothing/,
    },
    {
      name: "a wrong key",
      input: stream,
      key: "4243",
      warning: /^Block 1 is not one that bitshuf writes/,
    },
  ];
  for (const entry of cases) {
    test(entry.name, async () => {
      const native = RunNative("bitshuf", `/k${entry.key} /d`, entry.input);
      const result = await RunPage("damaged.bsf", entry.input, "bitshuf", true, entry.key);
      assert.equal(result.outcome, "done");
      assert.ok(result.bytes.equals(native.output), "the same bytes as the program");
      const complaints = Complaints(result);
      if (entry.problem) {
        assert.equal(native.status, 1);
        assert.ok(complaints.some((text) => entry.problem.test(text)), complaints.join("\n"));
      }
      if (entry.warning) {
        assert.ok(complaints.some((text) => entry.warning.test(text)), complaints.join("\n"));
      }
    });
  }
});

describe("the key field takes the /k rules", () => {
  const plain = Buffer.from("key field");
  const accepted = ["0", "-0", "007", "-0007", "2147483647", "-2147483647", "0002147483647", "123456789"];
  for (const text of accepted) {
    test(`"${text}" is the key of /k${text}`, async () => {
      const result = await RunPage("key.txt", plain, "bytesub", false, text);
      assert.equal(result.outcome, "done");
      assert.ok(result.bytes.equals(RunNative("bytesub", `/k${text}`, plain).output));
    });
  }
  test("empty is the build's default key, and the page says so", async () => {
    const result = await RunPage("key.txt", plain, "bytesub", false, "");
    assert.ok(result.bytes.equals(RunNative("bytesub", "", plain).output));
    assert.ok(result.messages.some((m) => /default key \d+ was used/.test(m.text)));
    const help = await driver.Page.$eval("#key-help", (element) => element.textContent);
    assert.match(help, /Left empty, the key is this build's default key, \d+\./);
  });
  const refused = ["2147483648", "-2147483648", "4294967295", "--1", "1-2", "12-", "-", "+5", " 42", "42 ", "4 2", "abc", "0x10"];
  for (const text of refused) {
    test(`"${text}" is refused with a message, and nothing runs`, async () => {
      await driver.SetKey(text);
      const state = await driver.Page.evaluate(() => ({
        message: document.getElementById("key-message").textContent,
        invalid: document.getElementById("key-input").getAttribute("aria-invalid"),
        disabled: document.getElementById("run-button").disabled,
      }));
      assert.notEqual(state.message, "");
      assert.equal(state.invalid, "true");
      assert.equal(state.disabled, true);
    });
  }
  test("the key is masked until asked to show", async () => {
    const page = driver.Page;
    assert.equal(await page.$eval("#key-input", (input) => input.type), "password");
    await page.click("#key-shown");
    assert.equal(await page.$eval("#key-input", (input) => input.type), "text");
    await page.click("#key-shown");
    assert.equal(await page.$eval("#key-input", (input) => input.type), "password");
  });
});

// A server on the loopback address that counts the requests it gets.
async function StartServer(handler) {
  const hits = [];
  const server = createServer((request, response) => {
    hits.push(request.url);
    handler(request, response);
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  return { server, hits, origin: `http://127.0.0.1:${server.address().port}` };
}

describe("no network request of any kind", () => {
  test("choosing, identifying, enciphering and saving request nothing but the page", async () => {
    await driver.Open();
    await RunPage("quiet.txt", Buffer.from("nothing leaves"), "bitshuf", false, "5");
    const others = driver.Requests.filter((url) => !url.startsWith("blob:") && url !== pathToFileURL(PagePath).href);
    assert.deepEqual(others, []);
    assert.deepEqual(driver.PolicyViolations, [], "the page's own work breaks none of its policy");
  });

  test("the policy stops every way a script could reach out", async () => {
    const target = await StartServer((request, response) => response.end("x"));
    try {
      const outcomes = await driver.Page.evaluate(async (origin) => {
        const tries = {
          fetch: () => fetch(`${origin}/fetch`),
          xhr: () => new Promise((resolve, reject) => {
            const xhr = new XMLHttpRequest();
            xhr.onload = resolve;
            xhr.onerror = () => reject(new Error("blocked"));
            xhr.open("GET", `${origin}/xhr`);
            xhr.send();
          }),
          image: () => new Promise((resolve, reject) => {
            const image = new Image();
            image.onload = resolve;
            image.onerror = () => reject(new Error("blocked"));
            image.src = `${origin}/image.png`;
          }),
          websocket: () => new Promise((resolve, reject) => {
            try {
              const socket = new WebSocket(`${origin.replace("http", "ws")}/socket`);
              socket.onopen = resolve;
              socket.onerror = () => reject(new Error("blocked"));
            } catch (error) {
              reject(error);
            }
          }),
          // A beacon is queued whatever the policy says; only the server's
          // count below tells that it never left.
          beacon: async () => {
            navigator.sendBeacon(`${origin}/beacon`, "x");
            throw new Error("told by the server");
          },
          script: () => new Promise((resolve, reject) => {
            const script = document.createElement("script");
            script.src = `${origin}/script.js`;
            script.onload = resolve;
            script.onerror = () => reject(new Error("blocked"));
            document.head.append(script);
          }),
          import: () => import(`${origin}/module.js`),
          worker: () => new Promise((resolve, reject) => {
            try {
              const worker = new Worker(`${origin}/worker.js`);
              worker.onerror = () => reject(new Error("blocked"));
              setTimeout(resolve, 1000);
            } catch (error) {
              reject(error);
            }
          }),
        };
        const results = {};
        for (const [name, attempt] of Object.entries(tries)) {
          results[name] = await Promise.race([
            attempt().then(() => "reached", () => "blocked"),
            new Promise((wake) => setTimeout(() => wake("blocked"), 2000)),
          ]);
        }
        return results;
      }, target.origin);
      for (const [name, outcome] of Object.entries(outcomes)) {
        assert.equal(outcome, "blocked", name);
      }
      await new Promise((wake) => setTimeout(wake, 300));
      assert.deepEqual(target.hits, []);
    } finally {
      target.server.close();
    }
  });

  test("served from 127.0.0.1, the page works and asks for nothing but itself", async () => {
    const page = readFileSync(PagePath);
    const host = await StartServer((request, response) => {
      if (request.url === "/") {
        response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        response.end(page);
      } else {
        response.writeHead(404);
        response.end();
      }
    });
    try {
      await driver.Open(`${host.origin}/`);
      const plain = Buffer.from("served from the loopback address");
      const result = await RunPage("served.txt", plain, "bytesub", false, "99");
      assert.ok(result.bytes.equals(RunNative("bytesub", "/k99", plain).output));
      assert.deepEqual(host.hits, ["/"]);
    } finally {
      host.server.close();
      await driver.Open();
    }
  });
});

describe("a person's use of the page", () => {
  test("a file dropped on the page is taken", async () => {
    const info = await driver.Page.evaluate(async () => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["dropped bytes"], "dropped.txt"));
      document.getElementById("drop-zone").dispatchEvent(
        new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
      );
      const info = document.getElementById("file-info");
      while (info.textContent.endsWith("Looking at it…") || info.textContent.startsWith("No file")) {
        await new Promise((wake) => setTimeout(wake, 20));
      }
      return info.textContent;
    });
    assert.match(info, /^dropped\.txt: 13 bytes\./);
  });

  test("keyboard alone: every control in order, Enter in the key field runs", async () => {
    const page = await driver.Open();
    await driver.ChooseFile("keys.txt", Buffer.from("typed, not clicked"));
    const order = [];
    await page.focus("#file-input");
    for (let presses = 0; presses < 12; ++presses) {
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.name));
      await page.keyboard.press("Tab");
    }
    const expected = ["file-input", "program", "direction", "key-input", "key-shown", "run-button"];
    assert.deepEqual(order.slice(0, expected.length), expected);
    await page.focus("#key-input");
    await page.keyboard.type("31");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#result[data-outcome=done]");
    assert.equal(await page.evaluate(() => document.activeElement.download), "keys.txt.bsf");
  });

  test("Cancel stops a 100 MB job at once, and the page stays usable", async () => {
    const page = driver.Page;
    await driver.ChooseFile("large.bin", Buffer.alloc(100e6, 0x41));
    await driver.Choose("bitshuf", false, "1");
    await page.click("#run-button");
    await page.waitForFunction(() => document.getElementById("run-progress").value > 0.02);
    await page.click("#cancel-button");
    await page.waitForSelector("#result[data-outcome=cancelled]");
    assert.equal(await page.$eval("#run-button", (button) => button.disabled), false);
    assert.ok((await page.$eval("#run-progress", (bar) => bar.value)) < 1);
  });

  test("readable 320 px wide, and in dark mode", async () => {
    const page = driver.Page;
    await page.setViewport({ width: 320, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(overflow <= 320, `the page is ${overflow} px wide`);
    await page.screenshot({ path: join(ArtifactDir, "screenshot-320.png"), fullPage: true });
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
    const back = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [red, green, blue] = back.match(/\d+/g).map(Number);
    assert.ok(red + green + blue < 150, `dark mode background ${back}`);
    await page.setViewport({ width: 1000, height: 900 });
    await page.screenshot({ path: join(ArtifactDir, "screenshot-dark.png"), fullPage: true });
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
  });
});

describe("identification and the key search, from findkey's library", () => {
  let canSearch = true;
  before(async () => {
    await driver.Open();
    canSearch = (await driver.Page.$eval("body", (body) => body.dataset.search)) === "yes";
  });
  const letter = Buffer.from("Dear Jo,\nthe letters are back, every byte of them, and the key too.\n".repeat(30));

  const suggestions = [
    { name: "a bitshuf stream", file: "old.dat", bytes: () => RunNative("bitshuf", "/k99", letter).output, program: "bitshuf", direction: "decipher", says: /^old\.dat: [0-9,]+ bytes\. Bitshuf: .+\. Deciphering with bitshuf is suggested\.$/ },
    { name: "a bytesub stream of random bytes", file: "old.dat", bytes: () => RunNative("bytesub", "/k99", randomBytes(20000)).output, program: "bytesub", direction: "decipher", says: /noise.*\. Deciphering with bytesub is suggested\.$/ },
    { name: "a plain letter", file: "letter.txt", bytes: () => letter, program: "bitshuf", direction: "encipher", says: /\. Enciphering is suggested\.$/ },
  ];
  for (const entry of suggestions) {
    test(`identifies ${entry.name} and suggests what to do`, async (context) => {
      if (!canSearch) {
        context.skip("this build has no findkey library");
        return;
      }
      await driver.Page.click("input[name=program][value=bytesub]");
      await driver.Page.click("input[name=direction][value=encipher]");
      if (entry.program === "bitshuf") {
        await driver.Page.click("input[name=program][value=bitshuf]");
      }
      const info = await driver.ChooseFile(entry.file, entry.bytes());
      assert.match(info, entry.says);
      const chosen = await driver.Page.evaluate(() => [
        document.querySelector("input[name=program]:checked").value,
        document.querySelector("input[name=direction]:checked").value,
      ]);
      assert.deepEqual(chosen, [entry.program, entry.direction]);
    });
  }

  // A small range around the true key; the page hands it to its workers.
  const searches = [
    { program: "bitshuf", key: 5000000, known: "", first: 4194304, end: 5242880, says: "Certain: 1 key class fits the " },
    { program: "bytesub", key: 9000000, known: "Dear Jo,", first: 8912896, end: 9437184, says: "Certain: 1 key class fits the known bytes" },
  ];
  for (const search of searches) {
    test(`finds the key of a ${search.program} file in a small range, and puts it in the key field`, async (context) => {
      if (!canSearch) {
        context.skip("this build has no findkey library");
        return;
      }
      const page = driver.Page;
      const stream = RunNative(search.program, `/k${search.key}`, letter).output;
      await driver.ChooseFile(`letter.txt${Ending[search.program]}`, stream);
      await page.click(`input[name=program][value=${search.program}]`);
      await page.$eval("#known-input", (input) => { input.value = ""; });
      await page.type("#known-input", search.known);
      await page.$eval("details", (details) => { details.open = true; });
      await page.$eval("#range-first", (input) => { input.value = ""; });
      await page.$eval("#range-end", (input) => { input.value = ""; });
      await page.type("#range-first", String(search.first));
      await page.type("#range-end", String(search.end));
      await page.click("#search-button");
      await page.waitForSelector("#candidates[data-outcome]", { timeout: 120000 });
      assert.equal(await page.$eval("#candidates", (list) => list.dataset.outcome), "done");
      const first = await page.$eval("#candidates li strong", (element) => element.textContent);
      assert.equal(first, `/k${search.key}`);
      // How sure, in findkey's words.
      assert.ok((await page.$eval("#search-status", (status) => status.textContent)).includes(search.says));
      await page.click("#candidates li button");
      assert.equal(await page.$eval("#key-input", (input) => input.value), String(search.key));
      const result = await driver.RunAndSave();
      assert.ok(result.bytes.equals(letter));
    });
  }

  test("a search can be cancelled", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const page = driver.Page;
    await driver.ChooseFile("long.bsf", RunNative("bitshuf", "/k3", letter).output);
    await page.$eval("#range-first", (input) => { input.value = ""; });
    await page.$eval("#range-end", (input) => { input.value = ""; });
    await page.click("#search-button");
    await page.waitForFunction(() => document.getElementById("search-status").textContent.includes("left"), { timeout: 60000 });
    await page.click("#search-cancel-button");
    await page.waitForSelector("#candidates[data-outcome=cancelled]");
    assert.equal(await page.$eval("#search-button", (button) => button.disabled), false);
  });
});

describe("the screenshot", () => {
  test("the page after finding a lost key and deciphering with it, kept as an artifact", async () => {
    const page = await driver.Open();
    const plain = Buffer.from("Dear Jo,\nthe letters are back, every byte of them.\n".repeat(20));
    const stream = RunNative("bitshuf", "/k4390001", plain).output;
    await driver.ChooseFile("LETTER.BSF", stream);
    if ((await page.$eval("body", (body) => body.dataset.search)) === "yes") {
      await page.$eval("details", (details) => { details.open = true; });
      await page.type("#range-first", "4194304");
      await page.type("#range-end", "5242880");
      await page.click("#search-button");
      await page.waitForSelector("#candidates[data-outcome=done]", { timeout: 120000 });
      await page.click("#candidates li button");
    } else {
      await driver.SetKey("4390001");
    }
    const result = await driver.RunAndSave();
    assert.equal(result.name, "LETTER");
    assert.ok(result.bytes.equals(plain));
    mkdirSync(ArtifactDir, { recursive: true });
    await page.screenshot({ path: join(ArtifactDir, "screenshot.png"), fullPage: true });
  });
});
