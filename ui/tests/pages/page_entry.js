// The app as the page tests load it: the real root layout, plus a handle on the background-run
// store that the chat page would fill.
import { start } from "../../src/start.js";
import { backgroundRuns } from "../../src/lib/state/background_runs.svelte.js";

window.__pageTest = { putRun: (record) => backgroundRuns.putRun(record) };
start(document.getElementById("app"), "");
