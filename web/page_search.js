// The search view: the known bytes, the part of the keys to try, the
// workers' search of it and the candidates, best first. One search at a
// time: a second click, or a second search, waits for none and starts
// nothing while one runs.
import { CheckKeyPart, Choose, ChosenProgram, ChosenTask, UpdateControls } from "./page_controls.js";
import {
  BuildKeys, CandidateLimit, CandidateList, DescribeKnownText, DescribeNoFit, KeyOfSampleClass, PlanPieces, SampleLimit,
} from "./page_rules.js";
import { byId, FormatNumber, SayError, StartSentence, state } from "./page_state.js";
import { SearchCrew, WorkerHand } from "./page_workers.js";

// Seconds as the page says them: whole seconds, rounded once.
function FormatSeconds(seconds) {
  if (!Number.isFinite(seconds)) {
    return "";
  }
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) {
    return `${whole} s`;
  }
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) {
    return `${minutes} min ${whole % 60} s`;
  }
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

const FormatWorkers = (count) => `${FormatNumber(count)} worker${count === 1 ? "" : "s"}`;

// The time left from the rate of the last RecentSeconds, once the search has
// run WarmUpSeconds and done a WarmUpShare: the first pieces run before the
// browser has compiled the module for speed, and finish together.
const RecentSeconds = 10;
const WarmUpSeconds = 3;
const WarmUpShare = 0.05;

class TimeLeft {
  constructor(total) {
    this.Total = total;
    this.Started = performance.now();
    this.Marks = [{ at: this.Started, done: 0 }];
  }

  // `done` classes so far: { rate, left } in classes per second and
  // seconds, `left` NaN while warming up.
  Note(done) {
    const now = performance.now();
    this.Marks.push({ at: now, done });
    while (this.Marks.length > 2 && now - this.Marks[1].at > RecentSeconds * 1000) {
      this.Marks.shift();
    }
    const from = this.Marks[0];
    const rate = ((done - from.done) * 1000) / Math.max(now - from.at, 1);
    const warm = now - this.Started >= WarmUpSeconds * 1000 && done >= WarmUpShare * this.Total;
    return { rate, left: warm && rate > 0 ? (this.Total - done) / rate : NaN };
  }
}

// The candidates, best first, each with its key: for a repair, the key
// whose stream gives the class found at the sample's first block.
function ShowCandidates(found, plan) {
  const { program, notes, task } = plan;
  const list = byId("candidates");
  list.replaceChildren();
  for (const candidate of found) {
    const shownKey = plan.firstBlock > 0 ? KeyOfSampleClass(candidate.keyClass, plan.firstBlock) : candidate.keyClass;
    const item = document.createElement("li");
    const key = document.createElement("strong");
    key.textContent = `/k${shownKey}`;
    const note = notes.get(candidate.keyClass);
    const score = document.createElement("span");
    score.textContent = ` (score ${candidate.score.toFixed(2)}${note ? `; ${note}` : ""}) `;
    const use = document.createElement("button");
    use.type = "button";
    use.className = "quiet";
    use.textContent = `Use key ${shownKey}`;
    use.addEventListener("click", () => {
      Choose("program", program);
      Choose("direction", task === "repair" ? "repair" : "decipher");
      byId("key-input").value = String(shownKey);
      UpdateControls();
      byId("run-button").focus();
    });
    const preview = document.createElement("code");
    preview.textContent = candidate.shown;
    const line = document.createElement("div");
    line.append("Starts: ", preview);
    item.append(key, score, use, line);
    list.append(item);
  }
}

// Ends a search that was cancelled meanwhile.
function CheckSearching(run) {
  if (run.cancelled) {
    throw Object.assign(new Error("cancelled"), { cancelled: true });
  }
}

function RefuseSearch(text) {
  byId("search-status").textContent = text;
  byId("candidates").dataset.outcome = "refused";
}

// The build's two keys, which a search tries first, by their classes: that
// a key of the class fits, which tells nothing of how the file was made.
function NoteBuildKeys(program) {
  const notes = new Map();
  for (const { keyClass, note } of BuildKeys(program)) {
    notes.set(keyClass, note);
  }
  return notes;
}

// The fields read and the search planned: { program, knownText, part,
// workerCount, pieces, notes }, with the pieces as findkey plans them for
// its threads; null when a field is refused, which is then said.
function PlanSearch(run) {
  const knownText = byId("known-input").value;
  const knownProblem = DescribeKnownText(knownText);
  if (knownProblem) {
    RefuseSearch(knownProblem);
    return null;
  }
  const program = ChosenProgram();
  const part = CheckKeyPart();
  if (part.problem) {
    RefuseSearch(part.problem);
    byId("search-range").open = true;
    run.focus = byId(part.firstWrong ? "range-first" : "range-end");
    return null;
  }
  const workerCount = Math.max(1, navigator.hardwareConcurrency || 4);
  const pieces = part.ranges.flatMap((range) => PlanPieces(program, range.first, range.end, workerCount));
  return { program, task: ChosenTask(), knownText, part, workerCount, pieces, notes: NoteBuildKeys(program), firstBlock: 0 };
}

// Starts the search's workers on the file's first bytes: the count of key
// classes, or null when the C++ refuses the file for the program, which is
// then said.
async function OpenSearch(run, plan) {
  const limit = SampleLimit();
  let sample = { sample: null, whole: run.file.size <= limit, known: plan.knownText };
  if (plan.task === "repair") {
    sample = await ReadRepairSample(run, plan);
  } else {
    sample.sample = new Uint8Array(await run.file.slice(0, limit).arrayBuffer());
  }
  CheckSearching(run);
  run.crew = new SearchCrew(plan.workerCount);
  run.started = performance.now();
  byId("search-status").textContent = `Starting ${FormatWorkers(plan.workerCount)}…`;
  const { problem, classes } = await run.crew.Open({
    sample: sample.sample,
    whole: sample.whole,
    program: plan.program,
    known: sample.known,
    limit: CandidateLimit(),
  });
  CheckSearching(run);
  byId("candidates").dataset.openSeconds = String((performance.now() - run.started) / 1000);
  if (problem) {
    RefuseSearch(`This file cannot be searched as ${plan.program}: ${problem}`);
    return null;
  }
  return classes;
}

// The sample of a file to repair that rescue would search, with the
// transfer's damage undone, from a worker that reads the file twice and
// holds a window of it: {
// sample, whole, known }. The plan takes the bitshuf block it starts with,
// whose class the search finds.
async function ReadRepairSample(run, plan) {
  const status = byId("search-status");
  status.textContent = "Reading the file, to search it as the repair will read it…";
  run.reader = new WorkerHand();
  run.reader.OnProgress = (message) => {
    status.textContent = `Reading the file, to search it as the repair will read it: ${Math.floor((message.done / Math.max(message.total, 1)) * 100)} %…`;
  };
  try {
    const found = await run.reader.FindRepairSample({ file: run.file, program: plan.program });
    CheckSearching(run);
    plan.firstBlock = plan.program === "bitshuf" ? found.firstBlock : 0;
    // Known bytes from the start of the file say nothing of blocks further on.
    return { sample: found.sample, whole: found.whole, known: found.takesKnown ? plan.knownText : "" };
  } finally {
    run.reader.End();
    run.reader = null;
  }
}

// The progress bar and the status after `done` classes of `total`.
function ShowProgress(done, total, estimate) {
  const { rate, left } = estimate.Note(done);
  byId("search-progress").value = done / total;
  const share = `${Math.floor((done / total) * 100)} %, ${FormatNumber(Math.round(rate))} keys per second`;
  byId("search-status").textContent = Number.isNaN(left) ? `${share}, estimating the time left…` : `${share}, ${FormatSeconds(left)} left`;
}

// Tries the build's keys, then the planned pieces, with the best
// candidates shown as they change: the count of classes that fit.
async function TryKeys(run, plan, best) {
  for (const range of plan.part.ranges) {
    best.Offer(await run.crew.TestBuildKeys(range));
    CheckSearching(run);
  }
  ShowCandidates(best.Listed(), plan);
  const total = plan.part.classes;
  const estimate = new TimeLeft(total);
  let done = 0;
  let fits = 0;
  await run.crew.SearchPieces(plan.pieces, (piece, found) => {
    CheckSearching(run);
    done += piece.end - piece.first;
    fits += found.fits;
    if (best.Offer(found.candidates)) {
      ShowCandidates(best.Listed(), plan);
    }
    ShowProgress(done, total, estimate);
  });
  return fits;
}

// What the search tried, how fast, and what it found, as sure as findkey
// says it is.
async function ShowAnswer(run, plan, classes, best, fits) {
  const seconds = (performance.now() - run.started) / 1000;
  const total = plan.part.classes;
  byId("search-progress").value = 1;
  const rate = Math.round(total / seconds);
  const list = byId("candidates");
  list.dataset.seconds = String(seconds);
  list.dataset.rate = String(rate);
  list.dataset.workers = String(plan.workerCount);
  const status = byId("search-status");
  const summary = `Tried ${plan.part.said} in ${seconds.toFixed(1)} s on ${FormatWorkers(plan.workerCount)} (${FormatNumber(rate)} keys per second).`;
  if (best.Listed().length === 0) {
    // Every class searched against known bytes: they are the likely fault.
    const advice = plan.knownText !== "" && total === classes ? DescribeNoFit(true) : "check the program, or the file may be damaged";
    status.textContent = `${summary} No key ${total === classes ? "" : "in this part "}fits${plan.knownText !== "" ? " the known bytes" : ""}: ${advice}.`;
  } else {
    const answer = await run.crew.JudgeAnswer(fits, total);
    const sameKeys = `Every key equal to a candidate modulo ${ClassCountText(classes)} is the same key.`;
    status.textContent = `${summary} ${StartSentence(answer.text)}. ${sameKeys}`;
  }
  list.dataset.outcome = "done";
}

export async function RunSearch() {
  const file = state.file;
  if (!file || state.searching) {
    return;
  }
  // Taken before the first wait, so that a second click finds it.
  const run = { file, crew: null, reader: null, started: 0, cancelled: false, focus: null };
  state.searching = run;
  UpdateControls();
  ClearSearch();
  let best = null;
  try {
    const plan = PlanSearch(run);
    if (plan === null) {
      return;
    }
    const classes = await OpenSearch(run, plan);
    if (classes === null) {
      return;
    }
    best = new CandidateList(CandidateLimit());
    const fits = await TryKeys(run, plan, best);
    await ShowAnswer(run, plan, classes, best, fits);
  } catch (error) {
    if (error.cancelled || state.searching !== run) {
      return; // CancelSearch has said so, and another search may run
    }
    byId("search-progress").value = 0;
    byId("search-status").textContent = `The search stopped: ${SayError(error)}`;
    byId("candidates").dataset.outcome = "failed";
  } finally {
    best?.Delete();
    run.crew?.End();
    if (state.searching === run) {
      state.searching = null;
      UpdateControls();
      if (state.file === file) {
        // The result, for the keyboard and a screen reader alike.
        (run.focus ?? byId("candidates").querySelector("button") ?? byId("search-status")).focus();
      }
    }
  }
}

// 2²⁸ or 2²⁴, as the page writes them everywhere.
function ClassCountText(classes) {
  const superscripts = "⁰¹²³⁴⁵⁶⁷⁸⁹";
  return `2${[...String(Math.log2(classes))].map((digit) => superscripts[Number(digit)]).join("")}`;
}

export function ClearSearch() {
  const list = byId("candidates");
  list.replaceChildren();
  delete list.dataset.outcome;
  byId("search-progress").value = 0;
  byId("search-status").textContent = state.canSearch || state.defaultKey === null ? "" : "This build of the page has no key search.";
}

export function CancelSearch() {
  const run = state.searching;
  if (!run) {
    return;
  }
  run.cancelled = true;
  run.reader?.End();
  run.crew?.End();
  state.searching = null;
  byId("search-progress").value = 0;
  byId("search-status").textContent = "Search cancelled.";
  byId("candidates").dataset.outcome = "cancelled";
  UpdateControls();
}

export function SetUpSearch() {
  byId("search-button").addEventListener("click", RunSearch);
  byId("search-cancel-button").addEventListener("click", CancelSearch);
  byId("known-input").addEventListener("input", () => {
    byId("search-status").textContent = DescribeKnownText(byId("known-input").value);
  });
  for (const id of ["range-first", "range-end"]) {
    byId(id).addEventListener("input", CheckKeyPart);
  }
}
