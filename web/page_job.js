// The job view: choosing a file and the suggestion for it, and enciphering
// or deciphering it in a worker, with what the C++ job tells about it said
// in sentences.
import { CheckKey, Choose, ChosenDecipher, ChosenProgram, UpdateControls } from "./page_controls.js";
import { AdviseFile, SampleLimit } from "./page_rules.js";
import { CancelSearch, ClearSearch } from "./page_search.js";
import { byId, FormatBytes, FormatMegabytes, SayError, SetParagraphs, StartSentence, state } from "./page_state.js";
import { MakeSpareWorker, TakeWorker } from "./page_workers.js";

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
  if (verdict.task !== undefined) {
    Choose("direction", verdict.task);
  }
  info.textContent = `${file.name}: ${FormatBytes(file.size)}. ${verdict.text}`;
  UpdateControls();
}

// The suggestion for a file, from findkey's identification of its first
// bytes and its name, as the C++ gives it.
async function Identify(file) {
  if (!state.canSearch) {
    return { text: "This build of the page cannot tell the formats apart: choose the program and the direction.", program: null };
  }
  const limit = SampleLimit();
  const sample = new Uint8Array(await file.slice(0, limit).arrayBuffer());
  return AdviseFile(sample, file.size <= limit, file.name);
}

export function SetUpFileChoice() {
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

// The downloaded file's name: the program's ending added when enciphering,
// and an ending of either program taken off when deciphering.
export function OutputName(inputName, program, decipher) {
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

// ---- enciphering and deciphering

export function ClearResult() {
  if (state.outputUrl) {
    URL.revokeObjectURL(state.outputUrl);
    state.outputUrl = null;
  }
  const result = byId("result");
  result.replaceChildren();
  delete result.dataset.outcome;
  delete result.dataset.whole;
  byId("run-progress").value = 0;
  byId("run-status").textContent = "";
}

// The page's own words after a finding of bitshuf's, by its kind, to the
// end of the sentence.
function ExplainFinding(finding, done, outSize) {
  switch (finding.kind) {
    case "lost-blocks":
      return ` (blocks of ${done.blockSize} bytes, counted from 1): the file is damaged there, as by an unreadable sector. Every other block was deciphered; the ${FormatBytes(outSize)} out can still be saved.`;
    case "joined-streams":
      return `. Every byte of each file was deciphered; the ${FormatBytes(outSize)} out can be saved.`;
    case "cut-inside-block":
      return `: the file was cut short or damaged. The last ${FormatBytes(done.leftOver)} ${done.leftOver === 1 ? "gives" : "give"} nothing; the ${FormatBytes(outSize)} from the whole blocks before them can still be saved.`;
    default:
      return ".";
  }
}

export const SayDefaultKey = () => ["help", `The key field was empty, so the default key ${state.defaultKey} was used.`];

// What to tell about a finished job, as [class, text] lines.
function DescribeJob(request, done, outSize) {
  const lines = [];
  const program = request.program;
  const verb = request.decipher ? "Deciphered" : "Enciphered";
  lines.push(["fine", `${verb} ${FormatBytes(done.read)} with ${program}: ${FormatBytes(outSize)} out.`]);
  if (request.keyIsDefault) {
    lines.push(SayDefaultKey());
  }
  if (!request.decipher || program !== "bitshuf") {
    if (request.decipher) {
      lines.push(["help", "bytesub cannot tell a wrong key: look at the result to be sure."]);
    }
    return lines;
  }
  // What bitshuf /d says, in its words, and what the page adds to them.
  for (const finding of done.findings) {
    lines.push([finding.warns ? "warning" : "problem", `${StartSentence(finding.text)}${ExplainFinding(finding, done, outSize)}`]);
  }
  // The line that says the job ran is plain news when a warning follows.
  if (lines.some(([kind]) => kind === "problem" || kind === "warning")) {
    lines[0][0] = "info";
  }
  return lines;
}

// Offers `output` to save as `name`, after the result's lines, with focus
// on it: the work is done.
export function AppendSaveLink(output, name, seconds) {
  state.outputUrl = URL.createObjectURL(output);
  const link = document.createElement("a");
  link.className = "button";
  link.href = state.outputUrl;
  link.download = name;
  link.textContent = `Save ${name}`;
  link.dataset.bytes = String(output.size);
  link.dataset.seconds = String(seconds);
  const p = document.createElement("p");
  p.append(link);
  const result = byId("result");
  result.append(p);
  result.dataset.outcome = "done";
  link.focus();
  return link;
}

// Says that the work was cancelled or why it stopped: nothing to save.
function SayStopped(error) {
  const result = byId("result");
  byId("run-progress").value = 0;
  if (error.cancelled) {
    byId("run-status").textContent = "Cancelled.";
    SetParagraphs(result, [["help", "Cancelled: nothing was saved."]]);
    result.dataset.outcome = "cancelled";
  } else {
    byId("run-status").textContent = "";
    SetParagraphs(result, [["problem", `The work stopped: ${SayError(error)}`]]);
    result.dataset.outcome = "failed";
  }
}

export async function RunJob() {
  const read = CheckKey();
  if (read.problem || !state.file) {
    return;
  }
  ClearResult();
  const file = state.file;
  const request = {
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
  const result = byId("result");
  await RunOnHand(hand, async () => {
    const done = await hand.RunJob(request);
    const seconds = (performance.now() - started) / 1000;
    progress.value = 1;
    status.textContent = `Done in ${seconds.toFixed(1)} s.`;
    const name = OutputName(file.name, request.program, request.decipher);
    const lines = DescribeJob({ ...request, keyIsDefault: read.isDefault }, done, done.output.size);
    SetParagraphs(result, lines);
    const link = AppendSaveLink(done.output, name, seconds);
    link.dataset.cipherSeconds = String(done.cipherSeconds);
  });
}

// Runs `work` as the page's one job under way, on `hand`: the controls
// follow it, a stop is said, and a spare worker is made for the next job.
export async function RunOnHand(hand, work) {
  state.running = hand;
  UpdateControls();
  byId("run-status").textContent = "Starting…";
  try {
    await work();
  } catch (error) {
    SayStopped(error);
  } finally {
    hand.End();
    state.running = null;
    MakeSpareWorker();
    UpdateControls();
  }
}

export function CancelJob() {
  state.running?.End();
}
