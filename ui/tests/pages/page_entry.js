// The app as the page tests load it: the real root layout, plus handles on the stores that the chat
// page would fill and on the live-work flag the update dialog reads.
import { start } from "../../src/start.js";
import { app } from "../../src/lib/state/app_store.svelte.js";
import { backgroundRuns } from "../../src/lib/state/background_runs.svelte.js";

window.__pageTest = {
  putRun: (record) => backgroundRuns.putRun(record),
  liveWork: () => app.liveWork,
  setLiveWork: (streaming, runs) => app.setLiveWork(streaming, runs),
};
start(document.getElementById("app"), "");
