// The page: the file, the choices and the key, and the workers that do the
// work. The ciphers run in Web Workers (worker.js, with the WebAssembly
// glue before it), started from the worker source that index.html holds, so
// that the page opens from disk and still makes no request.

// The key rules of "/k": an optional '-', at least one digit (leading zeros
// allowed), a magnitude of at most 2147483647, tested digit by digit.
const MaxKeyMagnitude = 2147483647;

// Reads the key field: { key } with the key's 32-bit pattern, or { problem }.
// An empty field is the build's default key.
function ReadKeyText(text, defaultKey) {
  if (text === "") {
    return { key: defaultKey, isDefault: true };
  }
  const match = /^(-?)([0-9]+)$/.exec(text);
  if (!match) {
    if (/^\s|\s$/.test(text)) {
      return { problem: "Take out the spaces: the key is a minus sign and digits only." };
    }
    if (/^\+/.test(text)) {
      return { problem: "Leave out the plus sign: a key is digits, with a minus sign in front if it is negative." };
    }
    if (text === "-") {
      return { problem: "A minus sign alone is not a key: add the digits." };
    }
    if (/^-?[0-9-]+$/.test(text)) {
      return { problem: "A minus sign may stand only in front of the digits." };
    }
    return { problem: "A key is digits only, with a minus sign in front if it is negative." };
  }
  let magnitude = 0;
  for (const digit of match[2]) {
    magnitude = magnitude * 10 + (digit.charCodeAt(0) - 48);
    if (magnitude > MaxKeyMagnitude) {
      return { problem: "Too large: a key lies between −2147483647 and 2147483647." };
    }
  }
  const value = match[1] === "-" ? -magnitude : magnitude;
  return { key: value >>> 0, isDefault: false };
}

// The downloaded file's name: the program's ending added when enciphering,
// and an ending of either program taken off when deciphering.
function OutputName(inputName, program, decipher) {
  const name = inputName || "file";
  if (!decipher) {
    return `${name}${program === "bytesub" ? ".bsb" : ".bsf"}`;
  }
  const stem = name.replace(/\.(bsf|bsb)$/i, "");
  if (stem === name) {
    return `${name}.plain`;
  }
  return stem === "" ? "deciphered" : stem;
}

// An error's message as the end of a sentence.
function SayError(error) {
  const text = String(error?.message || "unknown failure").trim();
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

const byId = (id) => document.getElementById(id);
const numberFormat = new Intl.NumberFormat("en");
const FormatBytes = (count) => `${numberFormat.format(count)} byte${count === 1 ? "" : "s"}`;
const FormatMegabytes = (count) => `${(count / 1e6).toFixed(1)} MB`;

// Workers made from the worker source, each answering one request at a time.
const workerUrl = URL.createObjectURL(
  new Blob([byId("worker-source").textContent], { type: "text/javascript" }),
);
byId("worker-source").remove();

class WorkerHand {
  constructor() {
    this.Worker = new Worker(workerUrl);
    this.Pending = new Map();
    this.NextId = 1;
    this.OnProgress = null;
    this.Worker.onmessage = (event) => {
      const message = event.data;
      if (message.type === "progress") {
        this.OnProgress?.(message);
        return;
      }
      const pending = this.Pending.get(message.id);
      this.Pending.delete(message.id);
      if (message.type === "done") {
        pending?.resolve(message.result);
      } else {
        pending?.reject(new Error(message.message));
      }
    };
    this.Worker.onerror = (event) => {
      event.preventDefault();
      this.Fail(new Error(event.message || "the worker stopped"));
    };
  }

  Ask(request, transfer = []) {
    const id = this.NextId++;
    return new Promise((resolve, reject) => {
      this.Pending.set(id, { resolve, reject });
      this.Worker.postMessage({ ...request, id }, transfer);
    });
  }

  Fail(error) {
    for (const pending of this.Pending.values()) {
      pending.reject(error);
    }
    this.Pending.clear();
  }

  // Ends the worker at once, in the middle of a piece too.
  End() {
    this.Worker.terminate();
    this.Fail(Object.assign(new Error("cancelled"), { cancelled: true }));
  }
}

// A worker made ahead, its module already compiled when a job starts.
let spareHand = null;

function TakeWorker() {
  const hand = spareHand ?? new WorkerHand();
  spareHand = null;
  return hand;
}

function MakeSpareWorker() {
  spareHand ??= new WorkerHand();
}

const state = {
  file: null,
  defaultKey: null,
  running: null, // the WorkerHand of the job under way
  searching: null, // the WorkerHands of the search under way
  outputUrl: null,
  fallbackKey: null,
  canSearch: false,
  sampleLimit: 65536,
};

function ChosenProgram() {
  return document.querySelector('input[name="program"]:checked').value;
}

function ChosenDecipher() {
  return document.querySelector('input[name="direction"]:checked').value === "decipher";
}

function Choose(name, value) {
  const input = document.querySelector(`input[name="${name}"][value="${value}"]`);
  if (input) {
    input.checked = true;
  }
}

function CheckKey() {
  const input = byId("key-input");
  const read = ReadKeyText(input.value, state.defaultKey ?? 0);
  byId("key-message").textContent = read.problem ?? "";
  input.setAttribute("aria-invalid", read.problem ? "true" : "false");
  return read;
}

function UpdateControls() {
  const busy = state.running !== null;
  const keyFine = !CheckKey().problem;
  byId("run-button").textContent = ChosenDecipher() ? "Decipher" : "Encipher";
  byId("run-button").disabled = busy || !state.file || !keyFine || state.defaultKey === null;
  byId("cancel-button").disabled = !busy;
  const searching = state.searching !== null;
  byId("search-button").disabled = searching || !state.file || !state.canSearch;
  byId("search-cancel-button").disabled = !searching;
}

function SetParagraphs(container, lines) {
  container.replaceChildren();
  for (const [kind, text] of lines) {
    const p = document.createElement("p");
    p.className = kind;
    p.textContent = text;
    container.append(p);
  }
}

// ---- choosing a file and identifying it

async function ChooseFile(file) {
  state.file = file;
  // A search is about its file; a job under way goes on and keeps its result.
  CancelSearch();
  ClearSearch();
  if (!state.running) {
    ClearResult();
  }
  const info = byId("file-info");
  info.textContent = `${file.name}: ${FormatBytes(file.size)}. Looking at it…`;
  UpdateControls();
  let verdict;
  try {
    verdict = await Identify(file);
  } catch (error) {
    verdict = { text: `It could not be read: ${SayError(error)}`, program: null };
  }
  if (state.file !== file) {
    return; // another file was chosen meanwhile
  }
  if (verdict.program) {
    Choose("program", verdict.program);
  }
  if (verdict.decipher !== undefined) {
    Choose("direction", verdict.decipher ? "decipher" : "encipher");
  }
  info.textContent = `${file.name}: ${FormatBytes(file.size)}. ${verdict.text}`;
  UpdateControls();
}

// The suggestion for a file: the format as findkey's identification sees
// it, and the file's ending where the bytes cannot tell.
async function Identify(file) {
  if (file.size === 0) {
    return { text: "The file is empty.", program: null };
  }
  const limit = state.sampleLimit;
  const sample = new Uint8Array(await file.slice(0, limit).arrayBuffer());
  const hand = new WorkerHand();
  let found;
  try {
    found = await hand.Ask({ type: "identify", sample, whole: file.size <= limit });
  } finally {
    hand.End();
  }
  const ending = /\.bsb$/i.test(file.name) ? "bytesub" : /\.bsf$/i.test(file.name) ? "bitshuf" : null;
  // findkey's reason, as a sentence of its own.
  const why = found.reason ? `${found.reason[0].toUpperCase()}${found.reason.slice(1).replace(/\.$/, "")}. ` : "";
  switch (found.verdict) {
    case "bitshuf":
      return { text: `${why}Deciphering with bitshuf is suggested.`, program: "bitshuf", decipher: true };
    case "noise":
      return {
        text: ending === "bitshuf"
          ? `${why}Its name ends in .bsf, so it may be a damaged bitshuf file; deciphering with bytesub is suggested.`
          : `${why}Deciphering with bytesub is suggested.`,
        program: "bytesub",
        decipher: true,
      };
    case "plain":
      return { text: `${why}Enciphering is suggested.`, program: null, decipher: false };
    default:
      break;
  }
  // Too short to tell, or no identification in this build: the name decides.
  if (ending === "bytesub") {
    return { text: `${why}Its name ends in .bsb: deciphering with bytesub is suggested.`, program: "bytesub", decipher: true };
  }
  if (ending === "bitshuf") {
    return { text: `${why}Its name ends in .bsf: deciphering with bitshuf is suggested.`, program: "bitshuf", decipher: true };
  }
  return { text: `${why}Enciphering is suggested.`, program: null, decipher: false };
}

function SetUpFileChoice() {
  const input = byId("file-input");
  input.addEventListener("change", () => {
    if (input.files.length > 0) {
      ChooseFile(input.files[0]);
    }
  });
  const zone = byId("drop-zone");
  // A file dropped anywhere is taken, never opened by the browser in place
  // of the page.
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("dragging");
  });
  document.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null) {
      zone.classList.remove("dragging");
    }
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    zone.classList.remove("dragging");
    const files = event.dataTransfer?.files;
    if (files && files.length > 0) {
      ChooseFile(files[0]);
    }
  });
}

// ---- enciphering and deciphering

function ClearResult() {
  if (state.outputUrl) {
    URL.revokeObjectURL(state.outputUrl);
    state.outputUrl = null;
  }
  const result = byId("result");
  result.replaceChildren();
  delete result.dataset.outcome;
  byId("run-progress").value = 0;
  byId("run-status").textContent = "";
}

// What to tell about a finished job, as [class, text] lines.
function DescribeJob(request, done, outSize) {
  const lines = [];
  const program = request.program;
  const verb = request.decipher ? "Deciphered" : "Enciphered";
  lines.push(["fine", `${verb} ${FormatBytes(done.read)} with ${program}: ${FormatBytes(outSize)} out.`]);
  if (request.keyIsDefault) {
    lines.push(["help", `The key field was empty, so the default key ${state.defaultKey} was used.`]);
  }
  if (!request.decipher || program !== "bitshuf") {
    if (request.decipher) {
      lines.push(["help", "bytesub cannot tell a wrong key: look at the result to be sure."]);
    }
    return lines;
  }
  if (done.undecipherable) {
    lines.push([
      "problem",
      `Block ${done.badBlock} (of 512 bytes) cannot be deciphered: the key is wrong, or the file is damaged there. The output stops before it; the ${FormatBytes(outSize)} from the blocks before it can still be saved.`,
    ]);
  }
  if (done.cutInsideBlock) {
    lines.push([
      "problem",
      `The file ends inside a block: its length is not a multiple of 512, so it was cut short or damaged. The last ${FormatBytes(done.read % 512)} give nothing; the ${FormatBytes(outSize)} from the whole blocks before them can still be saved.`,
    ]);
  }
  if (done.irregular) {
    const others = done.irregulars > 1 ? ` (${numberFormat.format(done.irregulars)} blocks are so)` : "";
    lines.push([
      "warning",
      `Block ${done.firstIrregular} is not one that bitshuf writes${others}: the key is probably wrong, or the file is damaged from there on.`,
    ]);
  }
  if (done.countClosedEnd) {
    lines.push([
      "warning",
      "The file may have been cut short at a 512-byte boundary: its last block is not the closing block that ends most files. A complete file also ends so, rarely.",
    ]);
  }
  return lines;
}

async function RunJob() {
  const read = CheckKey();
  if (read.problem || !state.file) {
    return;
  }
  ClearResult();
  const file = state.file;
  const request = {
    type: "run",
    file,
    program: ChosenProgram(),
    decipher: ChosenDecipher(),
    key: read.key,
  };
  const progress = byId("run-progress");
  const status = byId("run-status");
  const started = performance.now();
  const hand = TakeWorker();
  hand.OnProgress = (message) => {
    progress.value = message.total > 0 ? message.done / message.total : 1;
    status.textContent = `${Math.floor(progress.value * 100)} %: ${FormatMegabytes(message.done)} of ${FormatMegabytes(message.total)}`;
  };
  state.running = hand;
  UpdateControls();
  status.textContent = "Starting…";
  const result = byId("result");
  try {
    const done = await hand.Ask(request);
    const seconds = (performance.now() - started) / 1000;
    progress.value = 1;
    status.textContent = `Done in ${seconds.toFixed(1)} s.`;
    const name = OutputName(file.name, request.program, request.decipher);
    const lines = DescribeJob({ ...request, keyIsDefault: read.isDefault }, done, done.output.size);
    SetParagraphs(result, lines);
    state.outputUrl = URL.createObjectURL(done.output);
    const link = document.createElement("a");
    link.className = "button";
    link.href = state.outputUrl;
    link.download = name;
    link.textContent = `Save ${name}`;
    link.dataset.bytes = String(done.output.size);
    link.dataset.seconds = String(seconds);
    link.dataset.cipherSeconds = String(done.cipherSeconds);
    const p = document.createElement("p");
    p.append(link);
    result.append(p);
    result.dataset.outcome = "done";
    link.focus();
  } catch (error) {
    progress.value = 0;
    if (error.cancelled) {
      status.textContent = "Cancelled.";
      SetParagraphs(result, [["help", "Cancelled: nothing was saved."]]);
      result.dataset.outcome = "cancelled";
    } else {
      status.textContent = "";
      SetParagraphs(result, [["problem", `The work stopped: ${SayError(error)}`]]);
      result.dataset.outcome = "failed";
    }
  } finally {
    hand.End();
    state.running = null;
    MakeSpareWorker();
    UpdateControls();
  }
}

function CancelJob() {
  state.running?.End();
}

// ---- start

async function Start() {
  SetUpFileChoice();
  for (const input of document.querySelectorAll('input[name="program"], input[name="direction"]')) {
    input.addEventListener("change", UpdateControls);
  }
  byId("key-input").addEventListener("input", UpdateControls);
  byId("key-shown").addEventListener("change", (event) => {
    byId("key-input").type = event.target.checked ? "text" : "password";
  });
  byId("run-button").addEventListener("click", RunJob);
  byId("cancel-button").addEventListener("click", CancelJob);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      CancelJob();
      CancelSearch();
    }
  });
  byId("key-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !byId("run-button").disabled) {
      RunJob();
    }
  });
  SetUpSearch();
  const hand = new WorkerHand();
  try {
    const hello = await hand.Ask({ type: "hello" });
    state.defaultKey = hello.defaultKey;
    state.fallbackKey = hello.fallbackKey;
    state.canSearch = hello.canSearch;
    state.sampleLimit = hello.sampleLimit;
    if (!hello.canSearch) {
      byId("search-status").textContent = "This build of the page has no key search.";
    }
    byId("default-key-note").textContent = `Left empty, the key is this build's default key, ${hello.defaultKey}.`;
    MakeSpareWorker();
    document.body.dataset.search = hello.canSearch ? "yes" : "no";
    document.body.dataset.ready = "true";
  } catch (error) {
    // The smallest module with a SIMD instruction.
    const simdProbe = Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
      10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11);
    const why = typeof WebAssembly === "object" && !WebAssembly.validate(simdProbe)
      ? "it lacks WebAssembly SIMD, which this build of the page needs. A newer browser has it."
      : SayError(error);
    byId("file-info").textContent = `The page cannot work in this browser: ${why}`;
  } finally {
    hand.End();
  }
  UpdateControls();
}

// ---- lost the key

// The known-bytes field: text, with \xHH for a byte. { bytes } or { problem }.
function ReadKnownText(text) {
  const bytes = [];
  const encoder = new TextEncoder();
  for (let at = 0; at < text.length; ) {
    if (text[at] === "\\") {
      const hex = /^\\x([0-9a-fA-F]{2})/.exec(text.slice(at));
      if (hex) {
        bytes.push(parseInt(hex[1], 16));
        at += 4;
        continue;
      }
      if (text[at + 1] === "\\") {
        bytes.push(0x5c);
        at += 2;
        continue;
      }
      return { problem: "After a backslash, write x and two hexadecimal digits, such as \\x0d, or a second backslash." };
    }
    const codePoint = text.codePointAt(at);
    const character = String.fromCodePoint(codePoint);
    bytes.push(...encoder.encode(character));
    at += character.length;
  }
  return { bytes: Uint8Array.from(bytes) };
}

// A candidate's first plain bytes as text: printable ASCII as it is, a few
// control bytes by name, every other byte as \xHH.
function EscapePreview(bytes) {
  let text = "";
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x5c) {
      text += String.fromCharCode(b);
    } else if (b === 0x5c) {
      text += "\\\\";
    } else if (b === 0x0a) {
      text += "\\n";
    } else if (b === 0x0d) {
      text += "\\r";
    } else if (b === 0x09) {
      text += "\\t";
    } else {
      text += `\\x${b.toString(16).padStart(2, "0")}`;
    }
  }
  return text;
}

function FormatSeconds(seconds) {
  if (!Number.isFinite(seconds)) {
    return "";
  }
  if (seconds < 60) {
    return `${Math.ceil(seconds)} s`;
  }
  return `${Math.floor(seconds / 60)} min ${Math.ceil(seconds % 60)} s`;
}

const CandidateLimit = 5;

// Best first: the higher score, then the smaller class, as findkey ranks.
function RankCandidates(found) {
  const seen = new Set();
  return found
    .sort((a, b) => b.score - a.score || a.keyClass - b.keyClass)
    .filter((candidate) => !seen.has(candidate.keyClass) && seen.add(candidate.keyClass))
    .slice(0, CandidateLimit);
}

function ShowCandidates(found, program, notes) {
  const list = byId("candidates");
  list.replaceChildren();
  for (const candidate of found) {
    const item = document.createElement("li");
    const key = document.createElement("strong");
    key.textContent = `/k${candidate.keyClass}`;
    const note = notes.get(candidate.keyClass);
    const score = document.createElement("span");
    score.textContent = ` (score ${candidate.score.toFixed(2)}${note ? `; ${note}` : ""}) `;
    const use = document.createElement("button");
    use.type = "button";
    use.className = "quiet";
    use.textContent = `Use key ${candidate.keyClass}`;
    use.addEventListener("click", () => {
      Choose("program", program);
      Choose("direction", "decipher");
      byId("key-input").value = String(candidate.keyClass);
      UpdateControls();
      byId("run-button").focus();
    });
    const preview = document.createElement("code");
    preview.textContent = EscapePreview(candidate.preview);
    const line = document.createElement("div");
    line.append("Starts: ", preview);
    item.append(key, score, use, line);
    list.append(item);
  }
}

async function RunSearch() {
  const file = state.file;
  if (!file || state.searching) {
    return;
  }
  const status = byId("search-status");
  const progress = byId("search-progress");
  const list = byId("candidates");
  ClearSearch();
  const known = ReadKnownText(byId("known-input").value);
  if (known.problem) {
    status.textContent = known.problem;
    return;
  }
  const program = ChosenProgram();
  const limit = state.sampleLimit;
  const sample = new Uint8Array(await file.slice(0, limit).arrayBuffer());
  const workerCount = Math.max(1, navigator.hardwareConcurrency || 4);
  const hands = Array.from({ length: workerCount }, () => new WorkerHand());
  state.searching = hands;
  UpdateControls();
  const started = performance.now();
  status.textContent = `Starting ${workerCount} workers…`;
  try {
    const opened = await Promise.all(
      hands.map((hand) =>
        hand.Ask({
          type: "open-search",
          sample,
          whole: file.size <= limit,
          program,
          known: known.bytes,
          knownOffset: 0,
          limit: CandidateLimit,
        }),
      ),
    );
    const { problem, certain, classes, pieceSize } = opened[0];
    list.dataset.openSeconds = String((performance.now() - started) / 1000);
    if (problem) {
      status.textContent = `This file cannot be searched as ${program}: ${problem}`;
      return;
    }
    const range = ReadRange(classes);
    if (range.problem) {
      status.textContent = range.problem;
      return;
    }
    // The build's two keys first: a file enciphered with no key, or with a
    // "/k" that held no well-formed number.
    const notes = new Map();
    const buildKeys = [
      [state.defaultKey % classes, `the default key ${state.defaultKey}: enciphered with no key given`],
      [state.fallbackKey % classes, `the fallback key ${state.fallbackKey}: enciphered with a /k that held no well-formed number`],
    ];
    for (const [keyClass, note] of buildKeys) {
      notes.set(keyClass, note);
    }
    let best = RankCandidates(await hands[0].Ask({ type: "test-classes", classes: buildKeys.map(([k]) => k) }));
    ShowCandidates(best, program, notes);
    // The classes in ranges, handed out one at a time to whichever worker
    // is free. bitshuf's ranges stay whole search pieces. bytesub's are
    // small: the browser runs a call in the code it had when the call
    // began, and a worker's first calls run before its module is compiled
    // for speed, so that long first ranges would run slowly to their end.
    const step = program === "bitshuf" ? pieceSize : Math.min(pieceSize, 1 << 14);
    const total = range.end - range.first;
    let next = range.first;
    let done = 0;
    const work = async (hand) => {
      while (next < range.end) {
        const first = next;
        const end = Math.min(range.end, (Math.floor(first / step) + 1) * step);
        next = end;
        const found = await hand.Ask({ type: "search-range", first, end });
        done += end - first;
        if (found.length > 0) {
          best = RankCandidates([...best, ...found]);
          ShowCandidates(best, program, notes);
        }
        const seconds = (performance.now() - started) / 1000;
        const rate = done / seconds;
        progress.value = done / total;
        status.textContent = `${Math.floor((done / total) * 100)} %, ${numberFormat.format(Math.round(rate))} keys per second, ${FormatSeconds((total - done) / rate)} left`;
      }
    };
    await Promise.all(hands.map(work));
    const seconds = (performance.now() - started) / 1000;
    progress.value = 1;
    const rate = Math.round(total / seconds);
    list.dataset.seconds = String(seconds);
    list.dataset.rate = String(rate);
    list.dataset.workers = String(workerCount);
    const every = program === "bitshuf" ? "2^28" : "2^24";
    const tried = total === classes ? `all ${numberFormat.format(classes)} keys` : `the ${numberFormat.format(total)} keys from ${range.first} up to ${range.end}`;
    const summary = `Tried ${tried} in ${seconds.toFixed(1)} s on ${workerCount} workers (${numberFormat.format(rate)} keys per second).`;
    const sameKeys = `Every key equal to a candidate modulo ${every} is the same key.`;
    if (best.length === 0) {
      status.textContent = `${summary} No key fits${known.bytes.length > 0 ? " the known bytes" : ""}: check the program, or the file may be damaged.`;
    } else if (certain) {
      status.textContent = `${summary} Found: ${best.length === 1 ? "this key is certain" : "these keys fit"}. ${sameKeys}`;
    } else {
      status.textContent = `${summary} The most plausible keys, best first; give known plain bytes to make it certain. ${sameKeys}`;
    }
    list.dataset.outcome = "done";
  } catch (error) {
    if (state.file !== file) {
      return; // cancelled for another file, whose search state stays
    }
    progress.value = 0;
    if (error.cancelled) {
      status.textContent = "Search cancelled.";
      list.dataset.outcome = "cancelled";
    } else {
      status.textContent = `The search stopped: ${SayError(error)}`;
      list.dataset.outcome = "failed";
    }
  } finally {
    for (const hand of hands) {
      hand.End();
    }
    state.searching = null;
    UpdateControls();
  }
}

function ClearSearch() {
  const list = byId("candidates");
  list.replaceChildren();
  delete list.dataset.outcome;
  byId("search-progress").value = 0;
  byId("search-status").textContent = state.canSearch || state.defaultKey === null ? "" : "This build of the page has no key search.";
}

// The part of the keys to try: { first, end }, or { problem }.
function ReadRange(classes) {
  const read = (id, empty) => {
    const text = byId(id).value.trim();
    return text === "" ? empty : /^[0-9]+$/.test(text) ? Number(text) : NaN;
  };
  const first = read("range-first", 0);
  const end = read("range-end", classes);
  if (!Number.isInteger(first) || !Number.isInteger(end) || first >= end || end > classes) {
    return { problem: `The part to search must be two whole numbers, the first below the second, the second at most ${classes}.` };
  }
  return { first, end };
}

function CancelSearch() {
  for (const hand of state.searching ?? []) {
    hand.End();
  }
}

function SetUpSearch() {
  byId("search-button").addEventListener("click", RunSearch);
  byId("search-cancel-button").addEventListener("click", CancelSearch);
  byId("known-input").addEventListener("input", () => {
    byId("search-status").textContent = ReadKnownText(byId("known-input").value).problem ?? "";
  });
}

Start();
