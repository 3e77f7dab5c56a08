// The chat sidebar with 10,000 conversations in 300 folders, in headless Chromium against the mock
// bridge: first render and regrouping, grouped by folder against the same rows as a flat list.
// Prints milliseconds and the grouped/flat ratios of one run.
//   node bench/ui/sidebar.mjs
import { startPages } from "../../ui/tests/pages/harness.js";
import { CORE, STORAGE, summary } from "../../ui/tests/pages/chat_fixtures.js";

const CHATS = 10_000;
const FOLDERS = 300;
const list = Array.from({ length: CHATS }, (_, i) =>
  summary(`c${i}`, `Conversation ${i}`, {
    workspace: `/home/ann/work/project-${i % FOLDERS}`,
    updated_at: new Date(Date.UTC(2026, 11, 1) - i * 60_000).toISOString(),
  }),
);

const pages = await startPages();
try {
  /** @type {Record<string, { first: number, regroup: number }>} */
  const times = {};
  for (const grouping of ["folder", "recent"]) {
    const page = await pages.open("/", { ...CORE, list_conversations: list, get_conversation: null }, { ...STORAGE, "quarro.chatGrouping": grouping });
    const first = await page.evaluate(async (count) => {
      while (document.querySelectorAll(".conversation").length < count) await new Promise((r) => requestAnimationFrame(r));
      return performance.now();
    }, CHATS);
    const regroup = await page.evaluate(async () => {
      const start = performance.now();
      document.querySelector('button[aria-label="Group chats by folder"]').click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
      return performance.now() - start;
    });
    times[grouping] = { first, regroup };
    await page.context().close();
  }
  const { folder, recent } = times;
  console.log(`first render: grouped ${folder.first.toFixed(0)} ms, flat ${recent.first.toFixed(0)} ms, ratio ${(folder.first / recent.first).toFixed(2)}`);
  console.log(`regroup: to flat ${folder.regroup.toFixed(0)} ms, to grouped ${recent.regroup.toFixed(0)} ms, ratio ${(recent.regroup / folder.regroup).toFixed(2)}`);
} finally {
  await pages.close();
}
