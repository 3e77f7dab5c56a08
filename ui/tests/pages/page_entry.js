// The app as the page tests load it: the real root layout, plus a handle on the background-run
// store that the chat page would fill.
import { start } from "../../src/start.js";
import { putRun } from "../../src/lib/session_events.svelte.js";

window.__pageTest = { putRun };
start(document.getElementById("app"), "");
