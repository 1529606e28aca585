// The search view: the known bytes, the part of the keys to try, the
// workers' search of it and the candidates, best first. One search at a
// time: a second click, or a second search, waits for none and starts
// nothing while one runs.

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

const FormatKeys = (count) => `${numberFormat.format(count)} key${count === 1 ? "" : "s"}`;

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

async function RunSearch() {
  const file = state.file;
  if (!file || state.searching) {
    return;
  }
  // Taken before the first wait, so that a second click finds it.
  const run = { file, hands: [], cancelled: false, focus: null };
  state.searching = run;
  UpdateControls();
  const status = byId("search-status");
  const progress = byId("search-progress");
  const list = byId("candidates");
  ClearSearch();
  let best = null;
  try {
    const knownText = byId("known-input").value;
    const knownProblem = DescribeKnownText(knownText);
    if (knownProblem) {
      status.textContent = knownProblem;
      list.dataset.outcome = "refused";
      return;
    }
    const program = ChosenProgram();
    const part = CheckKeyPart();
    if (part.problem) {
      status.textContent = part.problem;
      list.dataset.outcome = "refused";
      byId("search-range").open = true;
      run.focus = byId(part.firstWrong ? "range-first" : "range-end");
      return;
    }
    const limit = SampleLimit();
    const sample = new Uint8Array(await file.slice(0, limit).arrayBuffer());
    CheckSearching(run);
    const workerCount = Math.max(1, navigator.hardwareConcurrency || 4);
    run.hands = Array.from({ length: workerCount }, () => new WorkerHand());
    const hands = run.hands;
    const started = performance.now();
    status.textContent = `Starting ${numberFormat.format(workerCount)} worker${workerCount === 1 ? "" : "s"}…`;
    best = new CandidateList(CandidateLimit());
    const opened = await Promise.all(
      hands.map((hand) =>
        hand.Ask({
          type: "open-search",
          sample,
          whole: file.size <= limit,
          program,
          known: knownText,
          limit: CandidateLimit(),
        }),
      ),
    );
    CheckSearching(run);
    const { problem, classes } = opened[0];
    list.dataset.openSeconds = String((performance.now() - started) / 1000);
    if (problem) {
      status.textContent = `This file cannot be searched as ${program}: ${problem}`;
      list.dataset.outcome = "refused";
      return;
    }
    // The build's two keys first: a file enciphered with no key, or with a
    // "/k" that held no well-formed number.
    const notes = new Map();
    for (const { key, isDefault, keyClass } of BuildKeys(program)) {
      notes.set(keyClass, isDefault
        ? `the default key ${key}: enciphered with no key given`
        : `the fallback key ${key}: enciphered with a /k that held no well-formed number`);
    }
    for (const range of part.ranges) {
      best.Offer(await hands[0].Ask({ type: "test-build-keys", first: range.first, end: range.end }));
      CheckSearching(run);
    }
    ShowCandidates(best.Listed(), program, notes);
    // The pieces as findkey plans them, handed out one at a time to
    // whichever worker is free.
    const pieces = part.ranges.flatMap((range) => PlanPieces(program, range.first, range.end, workerCount));
    const total = part.classes;
    const estimate = new TimeLeft(total);
    let next = 0;
    let done = 0;
    let fits = 0;
    const work = async (hand) => {
      while (next < pieces.length) {
        const { first, end } = pieces[next++];
        const found = await hand.Ask({ type: "search-range", first, end });
        CheckSearching(run);
        done += end - first;
        fits += found.fits;
        if (best.Offer(found.candidates)) {
          ShowCandidates(best.Listed(), program, notes);
        }
        const { rate, left } = estimate.Note(done);
        progress.value = done / total;
        const share = `${Math.floor((done / total) * 100)} %, ${numberFormat.format(Math.round(rate))} keys per second`;
        status.textContent = Number.isNaN(left) ? `${share}, estimating the time left…` : `${share}, ${FormatSeconds(left)} left`;
      }
    };
    await Promise.all(hands.map(work));
    const seconds = (performance.now() - started) / 1000;
    progress.value = 1;
    const rate = Math.round(total / seconds);
    list.dataset.seconds = String(seconds);
    list.dataset.rate = String(rate);
    list.dataset.workers = String(workerCount);
    const summary = `Tried ${part.said} in ${seconds.toFixed(1)} s on ${numberFormat.format(workerCount)} worker${workerCount === 1 ? "" : "s"} (${numberFormat.format(rate)} keys per second).`;
    const sameKeys = `Every key equal to a candidate modulo ${ClassCountText(classes)} is the same key.`;
    const count = best.Listed().length;
    if (count === 0) {
      status.textContent = `${summary} No key ${total === classes ? "" : "in this part "}fits${knownText !== "" ? " the known bytes" : ""}: check the program, or the file may be damaged.`;
    } else {
      // How sure it is, in findkey's words.
      const answer = await hands[0].Ask({ type: "judge-answer", fits, searched: total });
      status.textContent = `${summary} ${answer.text.charAt(0).toUpperCase()}${answer.text.slice(1)}. ${sameKeys}`;
    }
    list.dataset.outcome = "done";
  } catch (error) {
    if (error.cancelled || state.searching !== run) {
      return; // CancelSearch has said so, and another search may run
    }
    progress.value = 0;
    status.textContent = `The search stopped: ${SayError(error)}`;
    list.dataset.outcome = "failed";
  } finally {
    best?.Delete();
    for (const hand of run.hands) {
      hand.End();
    }
    if (state.searching === run) {
      state.searching = null;
      UpdateControls();
      if (state.file === file) {
        // The result, for the keyboard and a screen reader alike.
        (run.focus ?? byId("candidates").querySelector("button") ?? status).focus();
      }
    }
  }
}

// 2²⁸ or 2²⁴, as the page writes them everywhere.
function ClassCountText(classes) {
  const superscripts = "⁰¹²³⁴⁵⁶⁷⁸⁹";
  return `2${[...String(Math.log2(classes))].map((digit) => superscripts[Number(digit)]).join("")}`;
}

function ClearSearch() {
  const list = byId("candidates");
  list.replaceChildren();
  delete list.dataset.outcome;
  byId("search-progress").value = 0;
  byId("search-status").textContent = state.canSearch || state.defaultKey === null ? "" : "This build of the page has no key search.";
}

// The range fields as findkey's --from and --to take them, each marked when
// it is wrong, and the part they give said beside them.
function CheckKeyPart() {
  const first = byId("range-first");
  const last = byId("range-end");
  const part = ReadKeyPart(ChosenProgram(), first.value, last.value);
  first.setAttribute("aria-invalid", part.firstWrong ? "true" : "false");
  last.setAttribute("aria-invalid", part.lastWrong ? "true" : "false");
  byId("range-note").textContent = part.problem ?? `The search tries ${part.said}.`;
  byId("range-note").className = part.problem ? "problem" : "help";
  return part;
}

function CancelSearch() {
  const run = state.searching;
  if (!run) {
    return;
  }
  run.cancelled = true;
  for (const hand of run.hands) {
    hand.End();
  }
  state.searching = null;
  byId("search-progress").value = 0;
  byId("search-status").textContent = "Search cancelled.";
  byId("candidates").dataset.outcome = "cancelled";
  UpdateControls();
}

function SetUpSearch() {
  byId("search-button").addEventListener("click", RunSearch);
  byId("search-cancel-button").addEventListener("click", CancelSearch);
  byId("known-input").addEventListener("input", () => {
    byId("search-status").textContent = DescribeKnownText(byId("known-input").value);
  });
  for (const id of ["range-first", "range-end"]) {
    byId(id).addEventListener("input", CheckKeyPart);
  }
}
