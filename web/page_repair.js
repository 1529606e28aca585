// The repair view: a damaged file repaired in a worker by rescue's C++, its
// report shown line by line as rescue writes it, and the plain file offered
// under the input's name. The worker reads the file twice, holding a window
// of it, and again where the repair needs it (bytesub's, at the end).
import { CheckKey, ChosenProgram } from "./page_controls.js";
import { AppendSaveLink, ClearResult, OutputName, RunOnHand, SayDefaultKey } from "./page_job.js";
import { byId, FormatBytes, FormatMegabytes, SetParagraphs, state } from "./page_state.js";
import { TakeWorker } from "./page_workers.js";

// The progress line: the share of the file read to tell the transfer's
// damage, then the share repaired; at the end, the rest of the repair,
// whose length the page cannot tell, and the plain bytes written meanwhile
// against the file's length (bytesub's, which reads the file again).
function ShowRepairProgress(message, program) {
  const progress = byId("run-progress");
  const status = byId("run-status");
  const share = message.total > 0 ? message.done / message.total : 1;
  const amount = `${Math.floor(share * 100)} %: ${FormatMegabytes(message.done)} of ${FormatMegabytes(message.total)}`;
  if (message.step === "reading") {
    progress.value = share;
    status.textContent = `Reading: ${amount}`;
  } else if (message.done < message.total) {
    progress.value = share;
    status.textContent = message.step === "writing" ? `Repairing as ${program}, reading the file again: ${amount} written` : `Repairing as ${program}: ${amount}`;
  } else {
    progress.removeAttribute("value");
    status.textContent = `Repairing ${FormatMegabytes(message.total)} as ${program}…`;
  }
}

// The report's lines, each as rescue writes it after its name, then what
// the repair's verdict means.
function ShowReport(file, program, done, keyIsDefault) {
  const result = byId("result");
  const lines = [["info", `Repaired ${FormatBytes(file.size)} as ${program}: ${FormatBytes(done.output.size)} out. The repair's report:`]];
  if (keyIsDefault) {
    lines.splice(1, 0, SayDefaultKey());
  }
  SetParagraphs(result, lines);
  const report = document.createElement("ul");
  report.id = "repair-report";
  report.className = "report";
  report.setAttribute("aria-label", "The repair's report, line by line");
  for (const line of done.lines) {
    const item = document.createElement("li");
    item.textContent = line;
    report.append(item);
  }
  result.append(report);
  const verdict = document.createElement("p");
  if (done.whole) {
    verdict.className = "fine";
    verdict.textContent = "The whole plain file was restored.";
  } else {
    verdict.className = "warning";
    verdict.textContent = "Not all of the plain file was restored for certain: the report says what is lost or uncertain, by byte range. What could be had can still be saved.";
  }
  result.append(verdict);
  result.dataset.whole = done.whole ? "yes" : "no";
}

export async function RunRepair() {
  const read = CheckKey();
  if (read.problem || !state.file) {
    return;
  }
  ClearResult();
  const file = state.file;
  const program = ChosenProgram();
  const started = performance.now();
  const hand = TakeWorker();
  hand.OnProgress = (message) => ShowRepairProgress(message, program);
  await RunOnHand(hand, async () => {
    const done = await hand.RunRepair({ file, program, key: read.key });
    const seconds = (performance.now() - started) / 1000;
    byId("run-progress").value = 1;
    byId("run-status").textContent = `Done in ${seconds.toFixed(1)} s.`;
    ShowReport(file, program, done, read.isDefault);
    const link = AppendSaveLink(done.output, OutputName(file.name, program, true), seconds);
    link.dataset.repairSeconds = String(done.repairSeconds);
    link.dataset.filesSeconds = String(done.filesSeconds);
    link.dataset.moduleBytes = String(done.moduleBytes);
  });
}
