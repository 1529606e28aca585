// The web page in headless Chromium, driven as a person would, against the
// native programs: the same bytes out for the known answers and for random
// inputs, both programs, both directions; the identification; a key search
// on a small range; the repair of damaged files against rescue, with
// axe-core's look at its states; the key field's rules; no network request
// of any kind; and a screenshot of the page.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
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

const Ending = { bitshuf: ".bsf", bytesub: ".bsb" };

// The bytes as a text-mode transfer to DOS leaves them: a CR before every LF.
const ViaTextMode = (bytes) => Buffer.from(bytes.toString("latin1").replaceAll("\n", "\r\n"), "latin1");

// The page's problems and warnings about a finished job.
function Complaints(result) {
  return result.messages.filter((m) => m.kind === "problem" || m.kind === "warning").map((m) => m.text);
}

// The page says what the native program printed of its input, in its
// words, one line each, a sentence beginning with each message; a warning
// of the program's is one of the page's.
function AssertSaysAsProgram(result, native, program) {
  const said = native.message.split("\n").filter((line) => line !== "").map((line) => line.replace(`${program}: `, ""));
  const complaints = result.messages.filter((m) => m.kind === "problem" || m.kind === "warning");
  const shown = complaints.map((m) => `${m.kind}: ${m.text}`).join("\n");
  assert.equal(complaints.length, said.length, `the page:\n${shown}\nthe program:\n${native.message}`);
  said.forEach((line, index) => {
    const message = line.replace(/^warning: /, "");
    assert.equal(complaints[index].kind, message === line ? "problem" : "warning", line);
    assert.ok(complaints[index].text.toLowerCase().startsWith(message.toLowerCase()), `${complaints[index].text}\nbegins not with\n${message}`);
  });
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
      assert.equal(Complaints(result).length, ending ? 1 : 0);
      AssertSaysAsProgram(result, RunNative(answer.program, `/k${key} /d`, cipher), answer.program);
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
  // What the page adds to the program's words, where it adds any.
  const cases = [
    {
      name: "a block that cannot be deciphered",
      input: Buffer.concat([stream.subarray(0, 1024), zeros, stream.subarray(1024)]),
      key: "4242",
      adds: /\(blocks of 512 bytes, counted from 1\): .* Every other block was deciphered/,
    },
    {
      name: "two unreadable sectors: every other block is kept",
      input: Buffer.concat([stream.subarray(0, 512), zeros, stream.subarray(1024, 1536), zeros]),
      key: "4242",
    },
    {
      name: "cut inside a block",
      input: stream.subarray(0, 1300),
      key: "4242",
      adds: /: the file was cut short or damaged\. The last 276 bytes give nothing/,
    },
    {
      name: "a wrong key",
      input: stream,
      key: "4243",
    },
    {
      name: "files joined under one key: each deciphered whole",
      input: Buffer.concat([stream, RunNative("bitshuf", "/k4242", randomBytes(1500000)).output, stream]),
      key: "4242",
      adds: /: files enciphered one by one under this key were joined, .* Every byte of each file was deciphered/,
    },
  ];
  for (const entry of cases) {
    test(entry.name, async () => {
      const native = RunNative("bitshuf", `/k${entry.key} /d`, entry.input);
      const result = await RunPage("damaged.bsf", entry.input, "bitshuf", true, entry.key);
      assert.equal(result.outcome, "done");
      assert.ok(result.bytes.equals(native.output), "the same bytes as the program");
      assert.equal(native.status, 1);
      AssertSaysAsProgram(result, native, "bitshuf");
      if (entry.adds) {
        assert.match(Complaints(result)[0], entry.adds);
      }
    });
  }
});

describe("the key field takes the /k rules", () => {
  const plain = Buffer.from("key field");
  // As typed, and as "/k" takes it: the minus sign U+2212 that the page's
  // help shows is the hyphen-minus.
  const accepted = [
    ["0", "0"], ["-0", "-0"], ["007", "007"], ["-0007", "-0007"], ["2147483647", "2147483647"],
    ["-2147483647", "-2147483647"], ["0002147483647", "0002147483647"], ["123456789", "123456789"],
    ["\u22125", "-5"], ["\u22122147483647", "-2147483647"],
  ];
  for (const [text, tail] of accepted) {
    test(`"${text}" is the key of /k${tail}`, async () => {
      const result = await RunPage("key.txt", plain, "bytesub", false, text);
      assert.equal(result.outcome, "done");
      assert.ok(result.bytes.equals(RunNative("bytesub", `/k${tail}`, plain).output));
    });
  }
  test("empty is the build's default key, and the page says so", async () => {
    const result = await RunPage("key.txt", plain, "bytesub", false, "");
    assert.ok(result.bytes.equals(RunNative("bytesub", "", plain).output));
    assert.ok(result.messages.some((m) => /default key \d+ was used/.test(m.text)));
    const help = await driver.Page.$eval("#key-help", (element) => element.textContent);
    assert.match(help, /Left empty, the key is this build's default key, \d+\./);
  });
  const refused = ["2147483648", "-2147483648", "\u22122147483648", "4294967295", "--1", "1-2", "12-", "-", "\u2212", "+5", " 42", "42 ", "4 2", "abc", "0x10"];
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

  // A five-block bitshuf file, whole, cut, with one bit flipped; random
  // bytes, as a compressed file looks; a bytesub file; a plain letter.
  const stream = () => RunNative("bitshuf", "/k99", letter).output;
  const flipped = () => {
    const bytes = Buffer.from(stream());
    bytes[700] ^= 0x10;
    return bytes;
  };
  const suggestions = [
    { name: "a bitshuf stream", file: "old.dat", bytes: stream, program: "bitshuf", direction: "decipher", says: /^old\.dat: 2,560 bytes\. bitshuf: 5 blocks, every one with 2048 one bits\. Deciphering with bitshuf is suggested, all but certain/ },
    { name: "a bitshuf stream cut to 1000 bytes", file: "letter.bsf", bytes: () => stream().subarray(0, 1000), program: "bitshuf", direction: "repair", says: /^letter\.bsf: 1,000 bytes\. Its one whole 512-byte block holds 2048 one bits, as every bitshuf block does, and it ends 488 bytes into a block: a damaged bitshuf file, it seems\. Repairing it with bitshuf is suggested, likely, not certain/ },
    { name: "a bitshuf stream with one bit flipped", file: "letter.bsf", bytes: flipped, program: "bitshuf", direction: "repair", says: /4 of its 5 whole 512-byte blocks hold 2048 one bits.*a damaged bitshuf file, it seems\. Repairing it with bitshuf is suggested, all but certain/ },
    { name: "a bitshuf stream after a text-mode transfer", file: "letter.dat", bytes: () => ViaTextMode(stream()), program: "bitshuf", direction: "repair", says: /Once the damage of a text-mode transfer is undone, 5 of its 5 512-byte blocks hold 2048 one bits, as every bitshuf block does: a bitshuf file damaged on its way, it seems\. Repairing it with bitshuf is suggested\./ },
    { name: "random bytes, as compressed files look", file: "archive.zip", bytes: () => randomBytes(20000), program: "bitshuf", direction: "encipher", says: /noise.*\. Random, compressed and bytesub files look alike, .*enciphering is suggested, which is a guess\. If it is a bytesub file, choose bytesub and Decipher\.$/ },
    { name: "random bytes named .bsf", file: "data.bsf", bytes: () => randomBytes(2048), program: "bitshuf", direction: "encipher", says: /Its name ends in \.bsf, but its blocks are not bitshuf's\. .*enciphering is suggested, which is a guess/ },
    { name: "a bytesub stream named .bsb", file: "letter.bsb", bytes: () => RunNative("bytesub", "/k99", randomBytes(20000)).output, program: "bytesub", direction: "decipher", says: /Its name ends in \.bsb: deciphering with bytesub is suggested, from the name alone.* If it was damaged on its way, by a text-mode transfer or old media, choose Repair a damaged file instead\.$/ },
    { name: "one bitshuf block with a byte lost", file: "note.dat", bytes: () => { const block = RunNative("bitshuf", "/k99", letter.subarray(0, 300)).output; return Buffer.concat([block.subarray(0, 100), block.subarray(101)]); }, program: "bitshuf", direction: "repair", says: /Its length is one byte short of a 512-byte block, and its one bits are as many as in one bitshuf block with a byte lost \(random bytes give as many about one time in nine\): repairing it with bitshuf and its key is suggested, which is a guess\. If the repair restores nothing, it is not bitshuf's: choose bytesub\.$/ },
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
      assert.equal(await driver.Page.$eval("#run-button", (button) => button.textContent), { encipher: "Encipher", decipher: "Decipher", repair: "Repair" }[entry.direction]);
    });
  }

  test("a damaged bitshuf file, deciphered rather than repaired as suggested, gives back what bitshuf does", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const cut = stream().subarray(0, 1000);
    await driver.ChooseFile("letter.bsf", cut);
    await driver.Page.click("input[name=direction][value=decipher]");
    await driver.SetKey("99");
    const result = await driver.RunAndSave();
    const native = RunNative("bitshuf", "/k99 /d", cut);
    assert.ok(result.bytes.equals(native.output));
    assert.ok(result.bytes.equals(letter.subarray(0, native.output.length)));
    assert.ok(native.output.length > 400, `${native.output.length} bytes back`);
  });

  // A small range around the true key; the page hands it to its workers.
  const searches = [
    { program: "bitshuf", key: 5000000, known: "", first: 4194304, end: 5242879, says: "Certain: 1 key class fits the " },
    { program: "bytesub", key: 9000000, known: "Dear Jo,", first: 8912896, end: 9437183, says: "Certain: 1 key class fits the known bytes" },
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

describe("one search at a time, over the keys findkey would search", () => {
  let canSearch = true;
  before(async () => {
    await driver.Open();
    canSearch = (await driver.Page.$eval("body", (body) => body.dataset.search)) === "yes";
  });
  const letter = Buffer.from("Dear Jo,\nthe letters are back, every byte of them, and the key too.\n".repeat(30));
  const wait = (milliseconds) => new Promise((wake) => setTimeout(wake, milliseconds));
  const status = () => driver.Page.$eval("#search-status", (element) => element.textContent);

  // Searches the part from `first` to `last` as typed; the outcome, the
  // first candidate and the status.
  async function SearchPart(first, last) {
    const page = driver.Page;
    await page.$eval("details", (details) => { details.open = true; });
    for (const [id, text] of [["#range-first", first], ["#range-end", last]]) {
      await page.$eval(id, (input) => { input.value = ""; });
      await page.type(id, text);
    }
    await page.click("#search-button");
    await page.waitForSelector("#candidates[data-outcome]", { timeout: 120000 });
    return page.evaluate(() => ({
      outcome: document.getElementById("candidates").dataset.outcome,
      first: document.querySelector("#candidates li strong")?.textContent ?? null,
      status: document.getElementById("search-status").textContent,
      note: document.getElementById("range-note").textContent,
      focused: document.activeElement.id || document.activeElement.textContent,
    }));
  }

  test("a double click starts one search, and one Cancel ends it for good", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const page = await driver.Open(undefined, { workers: 4 });
    await driver.ChooseFile("long.bsf", RunNative("bitshuf", "/k3", letter).output);
    await page.click("#search-button", { count: 2 });
    await page.waitForFunction(() => document.getElementById("candidates").dataset.openSeconds, { timeout: 60000 });
    // The search's 4 workers and the spare one for the next job.
    assert.ok(page.workers().length <= 5, `${page.workers().length} workers`);
    await page.click("#search-cancel-button");
    assert.equal(await status(), "Search cancelled.");
    for (let tries = 0; tries < 40 && page.workers().length > 1; ++tries) {
      await wait(50);
    }
    assert.ok(page.workers().length <= 1, `${page.workers().length} workers left`);
    await wait(2500);
    assert.equal(await status(), "Search cancelled.");
    await driver.ChooseFile("next.bsf", RunNative("bitshuf", "/k4", letter).output);
    await wait(1000);
    assert.equal(await status(), "");
    assert.equal(await page.$eval("#candidates", (list) => list.dataset.outcome ?? "none"), "none");
  });

  test("the time left comes after a warm-up, in whole seconds", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const page = await driver.Open(undefined, { workers: 2 });
    await driver.ChooseFile("letter.bsb", RunNative("bytesub", "/k77", letter).output);
    await page.click("input[name=program][value=bytesub]");
    await page.type("#known-input", "Dear Jo,");
    await page.evaluate(() => {
      window.statuses = [];
      new MutationObserver(() => window.statuses.push(document.getElementById("search-status").textContent))
        .observe(document.getElementById("search-status"), { childList: true, characterData: true, subtree: true });
    });
    await page.click("#search-button");
    await page.waitForSelector("#candidates[data-outcome=done]", { timeout: 300000 });
    const statuses = (await page.evaluate(() => window.statuses)).filter((text) => text.includes("%,"));
    assert.match(statuses[0], /^[0-9]+ %, [0-9,]+ keys per second, estimating the time left…$/);
    for (const text of statuses) {
      assert.match(text, /^[0-9]+ %, [0-9,]+ keys per second, (estimating the time left…|([0-9]+ h [0-9]+ min|([0-9]+ min )?[0-9]+ s) left)$/);
      assert.doesNotMatch(text, /(^|[^0-9])60 s|[0-9]+\.[0-9]+ s/, text);
    }
  });

  test("the part from one key to another includes both, as findkey's --from and --to", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const key = 5000000;
    const stream = RunNative("bitshuf", `/k${key}`, letter).output;
    await driver.Open();
    await driver.ChooseFile("letter.bsf", stream);
    const parts = [
      [key - 10, key, true],
      [key, key, true],
      [key + 1, key + 10, false],
      [key - 10, key - 1, false],
    ];
    for (const [first, last, found] of parts) {
      const page = await SearchPart(String(first), String(last));
      const native = RunNative("findkey", `-q --from ${first} --to ${last}`, stream);
      assert.equal(page.outcome, "done", page.status);
      assert.equal(page.first, found ? `/k${key}` : null, `${first} to ${last}`);
      assert.equal(native.status, found ? 0 : 1, native.message);
      assert.equal(native.output.toString().startsWith(`/k${key} `), found);
      if (first === last) {
        assert.match(page.status, new RegExp(`^Tried the one key ${key} in [0-9.]+ s on [0-9,]+ workers? \\(`));
      }
      if (!found) {
        assert.match(page.status, /No key in this part fits/);
        assert.equal(page.focused, "search-status", "focus on the result");
      } else {
        assert.equal(page.focused, `Use key ${key}`, "focus on the result");
      }
    }
  });

  test("keys as /k takes them: negative, with either minus sign, or above the class count", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const stream = RunNative("bitshuf", "/k-3", letter).output;
    await driver.Open();
    await driver.ChooseFile("minus.bsf", stream);
    const native = RunNative("findkey", "-q --from -10 --to 5", stream);
    assert.equal(native.status, 0, native.message);
    assert.ok(native.output.toString().startsWith("/k268435453 "));
    for (const first of ["\u221210", "-10"]) {
      const page = await SearchPart(first, "5");
      assert.equal(page.first, "/k268435453");
      assert.equal(page.note, "The search tries the 16 keys from \u221210 to 5 (the classes 268435446 to 268435455 and 0 to 5).");
    }
    const above = await SearchPart("268435450", "268435460");
    assert.equal(above.first, "/k268435453");
    assert.match(above.note, /the 11 keys from 268435450 to 268435460 \(the classes 268435450 to 268435455 and 0 to 4\)/);
  });

  test("a wrong range names its field and marks it", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const page = await driver.Open();
    await driver.ChooseFile("letter.bsf", RunNative("bitshuf", "/k5", letter).output);
    const cases = [
      ["abc", "", [true, false], /^From key: A key is digits only/],
      ["", "2147483648", [false, true], /^To key: Too large/],
      ["+1", "x", [true, true], /^From key: Leave out the plus sign.* To key: /],
      ["5", "3", [true, true], /^The from key, 5, lies above the to key, 3: /],
    ];
    for (const [first, last, marked, says] of cases) {
      const result = await SearchPart(first, last);
      assert.equal(result.outcome, "refused");
      assert.match(result.status, says);
      assert.match(result.note, says);
      const invalid = await page.evaluate(() => ["range-first", "range-end"].map((id) => document.getElementById(id).getAttribute("aria-invalid") === "true"));
      assert.deepEqual(invalid, marked, `${first} to ${last}`);
      assert.equal(result.focused, marked[0] ? "range-first" : "range-end", "focus on the wrong field");
    }
  });

  test("the known start takes findkey's --known-text escapes", async (context) => {
    if (!canSearch) {
      context.skip("this build has no findkey library");
      return;
    }
    const page = await driver.Open();
    for (const [text, fine] of [["Dear\\r\\n\\t\\\\", true], ["PK\\x03\\x04", true], ["\\q", false], ["\\x4", false]]) {
      await page.$eval("#known-input", (input) => { input.value = ""; });
      await page.type("#known-input", text);
      assert.equal((await status()) === "", fine, text);
    }
  });
});

// The accessibility engine's violations on the page as it stands.
const AxeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
async function FindViolations(page) {
  if (!(await page.evaluate(() => typeof globalThis.axe === "object"))) {
    await page.evaluate(AxeSource); // through the browser's tools, which the page's policy does not stop
  }
  const { violations, passes } = await page.evaluate(async () => {
    const found = await globalThis.axe.run(document, { resultTypes: ["violations"] });
    return {
      violations: found.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(" ")).join(", ")}`),
      passes: found.passes.length,
    };
  });
  assert.ok(passes > 10, `axe-core checked ${passes} rules`);
  return violations;
}

describe("repairs a damaged file as rescue does, and shows its report", () => {
  const letter = Buffer.from("Dear Jo,\nthe letters are back, every byte of them, and the key too.\n".repeat(30));
  const sam = Buffer.from(("Dear Jo,\n\nThe letters came back from the old machine today, every one of them. " +
    "We moved the files over a serial line, and a few bytes were hurt on the way, " +
    "so I kept a copy of each and wrote down which ones looked wrong. " +
    "Tell me when you can come over; the coffee is on me, and so is the cake.\n\n" +
    "The garden is doing well this year. The beans climbed the fence in June, " +
    "the tomatoes are red at last, and the apple tree by the shed has more fruit " +
    "than we can eat. Mother says the pears will be ready next week, if the birds " +
    "leave any for us. I have been reading in the evenings, mostly old novels " +
    "about ships and long journeys, and I think of you whenever the sea comes up.\n\n" +
    "Write soon, and bring the photographs from the summer.\n\nYours, Sam\n").repeat(4));
  const flip = (bytes, at, bit) => {
    const damaged = Buffer.from(bytes);
    damaged[at] ^= bit;
    return damaged;
  };
  const sector = (bytes, at, length = 512) => Buffer.concat([bytes.subarray(0, at), Buffer.alloc(length), bytes.subarray(at + length)]);
  const lose = (bytes, at) => Buffer.concat([bytes.subarray(0, at), bytes.subarray(at + 1)]);
  // Longer than the pieces the page hands the repair, a MiB each.
  const letters = Buffer.concat(Array(1500).fill(letter));
  const mebibyte = 1 << 20;
  // rescue's report of the same repair: its lines on standard error.
  const RescueNative = (program, key, damaged) => {
    const native = RunNative("rescue", `-q -f ${program} --key ${key} -`, damaged);
    return { ...native, lines: native.message.split("\n").filter((line) => line !== "").map((line) => line.replace(/^rescue: /, "")) };
  };

  const cases = [
    { name: "a bitshuf file after a text-mode transfer (LF to CR LF)", program: "bitshuf", key: "4242", plain: letter, damage: ViaTextMode, exact: true, whole: true, says: /^[0-9]+ carriage returns added by a text-mode transfer were removed$/ },
    { name: "a bytesub text with a changed byte (one bit flipped)", program: "bytesub", key: "31337", plain: sam, damage: (bytes) => flip(bytes, 2000, 4), exact: true, whole: true, says: /^byte 2,000: a changed byte was restored; plain byte 2,000 / },
    { name: "one bitshuf block with a byte lost, too short to count blocks in", program: "bitshuf", key: "4242", plain: letter.subarray(0, 300), damage: (bytes) => lose(bytes, 100), exact: true, whole: true, says: /^byte 100 \(block 1\): a lost byte was put back; plain bytes 0 to 299 restored$/ },
    { name: "a bitshuf file with an unreadable sector: the loss by its byte range", program: "bitshuf", key: "77", plain: letter, damage: (bytes) => sector(bytes, 1024), exact: false, says: /^bytes 1,024 to 1,535: an unreadable sector \(block 3\): its plain bytes are lost/ },
    { name: "a 2 MB bytesub text, a bit flipped just past the page's first 1 MiB piece", program: "bytesub", key: "31337", plain: Buffer.concat(Array(700).fill(sam)), damage: (bytes) => flip(bytes, mebibyte + 10, 4), exact: true, whole: true, says: /^byte 1,048,586: a changed byte was restored; plain byte 1,048,586 restored$/ },
    { name: "a 300 KB bytesub text with a lost byte and an unreadable sector behind it", program: "bytesub", key: "2718", plain: Buffer.concat(Array(100).fill(sam)), damage: (bytes) => sector(lose(bytes, 100000), 200704), exact: false, says: /^bytes 200,704 to 201,215: an unreadable sector: their plain bytes are lost/ },
    { name: "a 3 MB bitshuf file, a byte lost and sectors unreadable where the pieces meet, then LF to CR LF", program: "bitshuf", key: "909", plain: letters, damage: (bytes) => ViaTextMode(sector(lose(bytes, mebibyte - 6), 2 * mebibyte - 700, 3000)), exact: false, says: /: an unreadable sector \(block [0-9,]+\): its plain bytes are lost/ },
  ];
  for (const entry of cases) {
    test(entry.name, async () => {
      const damaged = entry.damage(RunNative(entry.program, `/k${entry.key}`, entry.plain).output);
      const native = RescueNative(entry.program, entry.key, damaged);
      await driver.Open();
      await driver.ChooseFile(`letter${Ending[entry.program]}`, damaged);
      await driver.Choose(entry.program, "repair", entry.key);
      assert.equal(await driver.Page.$eval("#run-button", (button) => button.textContent), "Repair");
      const result = await driver.RunAndSave();
      assert.equal(result.outcome, "done");
      assert.equal(result.name, "letter");
      assert.ok(result.bytes.equals(native.output), "the bytes rescue writes");
      assert.equal(result.bytes.equals(entry.plain), entry.exact, "the plain file, byte for byte");
      assert.deepEqual(result.report, native.lines, "rescue's report, line by line");
      assert.ok(result.report.some((line) => entry.says.test(line)), result.report.join("\n"));
      assert.equal(result.whole, native.status === 0 ? "yes" : "no", "whole only when rescue says so");
      assert.equal(native.status === 0, entry.whole === true, native.message);
      const verdict = result.messages.filter((message) => message.kind === "fine" || message.kind === "warning");
      assert.deepEqual(verdict.map((message) => message.kind), [result.whole === "yes" ? "fine" : "warning"]);
    });
  }

  for (const [size, plain] of [["a", letter], ["a 3 MB", letters]]) {
    test(`the key of ${size} damaged bitshuf file, searched as the repair reads it, then the repair`, async (context) => {
      await driver.Open();
      if ((await driver.Page.$eval("body", (body) => body.dataset.search)) !== "yes") {
        context.skip("this build has no findkey library");
        return;
      }
      const page = driver.Page;
      const key = 5000000;
      const damaged = ViaTextMode(RunNative("bitshuf", `/k${key}`, plain).output);
      await driver.ChooseFile("letter.bsf", damaged);
      // As the page suggests for it.
      assert.deepEqual(await page.evaluate(() => [
        document.querySelector("input[name=program]:checked").value,
        document.querySelector("input[name=direction]:checked").value,
      ]), ["bitshuf", "repair"]);
      await page.$eval("details", (details) => { details.open = true; });
      await page.type("#range-first", "4194304");
      await page.type("#range-end", "5242879");
      await page.click("#search-button");
      await page.waitForSelector("#candidates[data-outcome]", { timeout: 120000 });
      assert.equal(await page.$eval("#candidates", (list) => list.dataset.outcome), "done", await page.$eval("#search-status", (status) => status.textContent));
      assert.equal(await page.$eval("#candidates li strong", (element) => element.textContent), `/k${key}`);
      await page.click("#candidates li button");
      assert.equal(await page.$eval("#key-input", (input) => input.value), String(key));
      assert.equal(await page.$eval("input[name=direction]:checked", (input) => input.value), "repair");
      const result = await driver.RunAndSave();
      assert.ok(result.bytes.equals(plain));
      assert.deepEqual(result.report, RescueNative("bitshuf", key, damaged).lines);
      assert.equal(result.whole, "yes");
    });
  }

  // bytesub's is cancelled at the end, where its repair reads the file again.
  for (const [program, running] of [["bitshuf", /^(Reading|Repairing)/], ["bytesub", /^Repairing (as bytesub, reading the file again: .* written$|.* as bytesub…$)/]]) {
    test(`Cancel stops a ${program} repair at once, and the page stays usable`, async () => {
      const page = await driver.Open();
      const stream = RunNative(program, "/k8", Buffer.alloc(60e6, 0x41)).output;
      await driver.ChooseFile(`large${Ending[program]}`, stream);
      await driver.Choose(program, "repair", "8");
      await page.click("#run-button");
      await page.waitForFunction((pattern) => new RegExp(pattern).test(document.getElementById("run-status").textContent), { timeout: 120000 }, running.source);
      await page.click("#cancel-button");
      await page.waitForSelector("#result[data-outcome=cancelled]");
      assert.equal(await page.$eval("#run-status", (status) => status.textContent), "Cancelled.");
      assert.equal(await page.$eval("#run-button", (button) => button.disabled), false);
      const damaged = ViaTextMode(RunNative("bitshuf", "/k8", letter).output);
      await driver.ChooseFile("small.bsf", damaged);
      await driver.Choose("bitshuf", "repair", "8");
      const result = await driver.RunAndSave();
      assert.ok(result.bytes.equals(letter));
    });
  }

  test("a read of the chosen file the browser refuses stops the repair, said plainly, and the page stays usable", async () => {
    const page = await driver.Open();
    const damaged = flip(RunNative("bytesub", "/k31337", sam).output, 2000, 4);
    await driver.ChooseFile("letter.bsb", damaged);
    await driver.Choose("bytesub", "repair", "31337");
    // As when the file is changed or moved once chosen: the workers' reads
    // of it, ready for the job, refused from now on.
    for (const worker of page.workers()) {
      await worker.evaluate(() => {
        if (typeof FileReaderSync === "function") {
          for (const read of ["readAsArrayBuffer", "readAsBinaryString"]) {
            FileReaderSync.prototype[read] = () => {
              throw new DOMException("A requested file or directory could not be found.", "NotFoundError");
            };
          }
        }
      });
    }
    const result = await driver.RunAndSave();
    assert.equal(result.outcome, "failed");
    assert.deepEqual(Complaints(result), ["The work stopped: the browser refused to read the chosen file again (NotFoundError: A requested file or directory could not be found.): it may have been changed or moved since it was chosen."]);
    assert.equal(await page.$eval("#run-button", (button) => button.disabled), false);
    const again = await driver.RunAndSave();
    assert.ok(again.bytes.equals(sam));
  });

  test("axe-core finds no violation in the repair's states", async () => {
    const page = await driver.Open();
    const damaged = ViaTextMode(RunNative("bitshuf", "/k8", letter).output);
    const states = {};
    await driver.ChooseFile("letter.bsf", damaged);
    await driver.Choose("bitshuf", "repair", "8");
    states.chosen = await FindViolations(page);
    await driver.RunAndSave();
    states.whole = await FindViolations(page);
    await driver.ChooseFile("letter.bsf", sector(RunNative("bitshuf", "/k8", letter).output, 512));
    await driver.RunAndSave();
    states.lost = await FindViolations(page);
    await driver.ChooseFile("large.bsf", RunNative("bitshuf", "/k8", Buffer.alloc(60e6, 0x41)).output);
    await driver.Choose("bitshuf", "repair", "8");
    await page.click("#run-button");
    await page.waitForFunction(() => /^Repairing/.test(document.getElementById("run-status").textContent));
    states.repairing = await FindViolations(page);
    // The repair may have ended meanwhile: Cancel is pressed in a run of its own.
    await page.waitForSelector("#result[data-outcome]", { timeout: 120000 });
    await page.click("#run-button");
    await page.waitForFunction(() => /^(Reading|Repairing)/.test(document.getElementById("run-status").textContent));
    await page.click("#cancel-button");
    await page.waitForSelector("#result[data-outcome=cancelled]");
    states.cancelled = await FindViolations(page);
    assert.deepEqual(states, { chosen: [], whole: [], lost: [], repairing: [], cancelled: [] });
  });
});

describe("memory", () => {
  test("a 200 MB job takes at most 1.3 times the file in the browser, all its processes together", async (context) => {
    const page = await driver.Open();
    const size = 200e6;
    const bytes = Buffer.alloc(size, randomBytes(1 << 20));
    await driver.ChooseFile("big.bin", bytes);
    await driver.Choose("bitshuf", false, "7");
    const peak = driver.StartMemoryPeak();
    if (peak() === null) {
      context.skip("this system does not tell a process's peak memory");
      return;
    }
    await page.click("#run-button");
    await page.waitForSelector("#result[data-outcome=done]", { timeout: 600000 });
    const growth = peak();
    context.diagnostic(`peak ${(growth / 1e6).toFixed(0)} MB over the start, ${(growth / size).toFixed(2)} times the file`);
    assert.ok(growth <= 1.3 * size, `${(growth / size).toFixed(2)} times the file`);
    const saved = Number(await page.$eval("#result a[download]", (link) => link.dataset.bytes));
    assert.ok(saved > size, `${saved} bytes out`);
  });
});

describe("the screenshot", () => {
  test("the page after finding the lost key of a file damaged by a text-mode transfer and repairing it, kept as an artifact", async () => {
    const page = await driver.Open();
    const plain = Buffer.from("Dear Jo,\nthe letters are back, every byte of them.\n".repeat(20));
    const stream = ViaTextMode(RunNative("bitshuf", "/k4390001", plain).output);
    await driver.ChooseFile("LETTER.BSF", stream);
    await driver.Choose("bitshuf", "repair", "");
    if ((await page.$eval("body", (body) => body.dataset.search)) === "yes") {
      await page.$eval("details", (details) => { details.open = true; });
      await page.type("#range-first", "4194304");
      await page.type("#range-end", "5242879");
      await page.click("#search-button");
      await page.waitForSelector("#candidates[data-outcome=done]", { timeout: 120000 });
      await page.click("#candidates li button");
    } else {
      await driver.SetKey("4390001");
    }
    const result = await driver.RunAndSave();
    assert.equal(result.name, "LETTER");
    assert.ok(result.bytes.equals(plain));
    assert.equal(result.whole, "yes");
    assert.ok(result.report.length >= 2, result.report.join("\n"));
    mkdirSync(ArtifactDir, { recursive: true });
    await page.screenshot({ path: join(ArtifactDir, "screenshot.png"), fullPage: true });
  });
});
