// The app as the page tests load it: the real root layout, plus handles on the stores that the chat
// page would fill and on the live-work flag the update dialog reads; and a transcript alone over the
// whole window, its page state in `window.__transcript`, for tests that move its rows directly.
import { mount } from "svelte";
import Transcript from "../../src/lib/components/Transcript.svelte";
import { ChatPageState } from "../../src/lib/state/chat_page.svelte.js";
import { start } from "../../src/start.js";
import { app } from "../../src/lib/state/app_store.svelte.js";
import { backgroundRuns } from "../../src/lib/state/background_runs.svelte.js";

window.__pageTest = {
  putRun: (record) => backgroundRuns.putRun(record),
  liveWork: () => app.liveWork,
  setLiveWork: (streaming, runs) => app.setLiveWork(streaming, runs),
  showTranscript(rows) {
    const box = document.createElement("div");
    box.className = "transcript-alone";
    box.style.cssText = "position:fixed;inset:0;z-index:1000;display:flex;flex-direction:column;background:#fff";
    document.body.append(box);
    const chat = new ChatPageState();
    chat.rows = rows;
    window.__transcript = chat;
    mount(Transcript, { target: box, props: { chat } });
  },
};
start(document.getElementById("app"), "");
