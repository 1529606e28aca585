// The search view: the known bytes, the part of the keys to try, the
// workers' search of it and the candidates, best first.

function FormatSeconds(seconds) {
  if (!Number.isFinite(seconds)) {
    return "";
  }
  if (seconds < 60) {
    return `${Math.ceil(seconds)} s`;
  }
  return `${Math.floor(seconds / 60)} min ${Math.ceil(seconds % 60)} s`;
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

async function RunSearch() {
  const file = state.file;
  if (!file || state.searching) {
    return;
  }
  const status = byId("search-status");
  const progress = byId("search-progress");
  const list = byId("candidates");
  ClearSearch();
  const knownText = byId("known-input").value;
  const knownProblem = DescribeKnownText(knownText);
  if (knownProblem) {
    status.textContent = knownProblem;
    return;
  }
  const program = ChosenProgram();
  const limit = SampleLimit();
  const sample = new Uint8Array(await file.slice(0, limit).arrayBuffer());
  const workerCount = Math.max(1, navigator.hardwareConcurrency || 4);
  const hands = Array.from({ length: workerCount }, () => new WorkerHand());
  state.searching = hands;
  UpdateControls();
  const started = performance.now();
  status.textContent = `Starting ${workerCount} workers…`;
  const best = new CandidateList(CandidateLimit());
  try {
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
    const { problem, classes } = opened[0];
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
    for (const { key, isDefault, keyClass } of BuildKeys(program)) {
      notes.set(keyClass, isDefault
        ? `the default key ${key}: enciphered with no key given`
        : `the fallback key ${key}: enciphered with a /k that held no well-formed number`);
    }
    best.Offer(await hands[0].Ask({ type: "test-build-keys", first: range.first, end: range.end }));
    ShowCandidates(best.Listed(), program, notes);
    // The pieces as findkey plans them, handed out one at a time to
    // whichever worker is free.
    const pieces = PlanPieces(program, range.first, range.end, workerCount);
    const total = range.end - range.first;
    let next = 0;
    let done = 0;
    let fits = 0;
    const work = async (hand) => {
      while (next < pieces.length) {
        const { first, end } = pieces[next++];
        const found = await hand.Ask({ type: "search-range", first, end });
        done += end - first;
        fits += found.fits;
        if (best.Offer(found.candidates)) {
          ShowCandidates(best.Listed(), program, notes);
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
    const every = `2^${Math.log2(classes)}`;
    const tried = total === classes ? `all ${numberFormat.format(classes)} keys` : `the ${numberFormat.format(total)} keys from ${range.first} up to ${range.end}`;
    const summary = `Tried ${tried} in ${seconds.toFixed(1)} s on ${workerCount} workers (${numberFormat.format(rate)} keys per second).`;
    const sameKeys = `Every key equal to a candidate modulo ${every} is the same key.`;
    const count = best.Listed().length;
    if (count === 0) {
      status.textContent = `${summary} No key fits${knownText !== "" ? " the known bytes" : ""}: check the program, or the file may be damaged.`;
    } else {
      // How sure it is, in findkey's words.
      const answer = await hands[0].Ask({ type: "judge-answer", fits, searched: total });
      status.textContent = `${summary} ${answer.text.charAt(0).toUpperCase()}${answer.text.slice(1)}. ${sameKeys}`;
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
    best.Delete();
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
    byId("search-status").textContent = DescribeKnownText(byId("known-input").value);
  });
}
