// The chat page against plain DOM work in the same Chromium run: opening a 2,000-message transcript
// (until its last row shows) against inserting 2,000 of its drawn rows as plain HTML, scrolling through
// it against scrolling that plain HTML, and 10,000 streamed deltas through the real listener against
// appending the same text to a text node. Prints total and 95th-percentile frame time as ratios.
// Usage: node bench/ui/chat_bench.mjs   (run by hand; one run)
import { CORE, STORAGE, assistantMessage, detail, summary, userMessage } from "../../ui/tests/pages/chat_fixtures.js";
import { startPages } from "../../ui/tests/pages/harness.js";

const MESSAGES = 2000;
const DELTAS = 10000;
const PER_FRAME = 100;

const long = summary("c-long", "A long conversation");
const messages = [];
for (let i = 0; i < MESSAGES / 2; i++) {
  messages.push(userMessage(`u${i}`, `Question ${i}: why does step ${i} take so long?`));
  messages.push(assistantMessage(`a${i}`, `Step **${i}** waits on the \`cache\`.\n\n- it reads [the file](src/step${i}.rs)\n- then it writes\n\n\`\`\`\nrun ${i}\n\`\`\``));
}

const pages = await startPages();
try {
  const page = await pages.open(
    "/",
    { ...CORE, list_conversations: [long, ...CORE.list_conversations], get_conversation: detail(long, messages) },
    STORAGE,
  );
  await page.waitForSelector(".empty");
  // A person's first click comes after the page has settled.
  await page.waitForTimeout(1000);
  // The desktop host serialises its answer in its own process and hands the page the finished text in
  // a later task; the mock bridge would serialise 2,000 messages inside the click instead.
  // The same holds for the latest page, which is what opening asks for.
  await page.evaluate(async () => {
    const handler = window.webkit.messageHandlers.quarro;
    const post = handler.postMessage.bind(handler);
    const served = new Map();
    for (const cmd of ["get_conversation_page", "conversation_attachments"]) served.set(cmd, new Map());
    handler.postMessage = async (text) => {
      const { cmd, args } = JSON.parse(text);
      const answers = served.get(cmd);
      if (!answers) return post(text);
      const key = JSON.stringify(args);
      if (!answers.has(key)) return post(text);
      const answer = answers.get(key);
      return new Promise((resolve) => setTimeout(() => resolve(answer), 0));
    };
    window.__serveAhead = async (cmd, args) => served.get(cmd).set(JSON.stringify(args), await post(JSON.stringify({ cmd, args })));
  });
  await page.evaluate(async () => {
    await window.__serveAhead("get_conversation_page", { conversationId: "c-long", before: null, limit: 40 });
    await window.__serveAhead("conversation_attachments", { conversationId: "c-long" });
  });
  // Frame times: the gaps between animation frames while `work` runs and until two frames after it.
  await page.evaluate(() => {
    window.__frames = (work) =>
      new Promise((resolve) => {
        const gaps = [];
        let last = performance.now();
        let running = true;
        const tick = (now) => {
          gaps.push(now - last);
          last = now;
          if (running) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const start = performance.now();
        work().then(() =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              running = false;
              resolve({ total: performance.now() - start, gaps });
            }),
          ),
        );
      });
  });

  const transcript = await page.evaluate(
    (last) =>
      window.__frames(
        () =>
          new Promise((resolve) => {
            document.querySelector('[data-conversation="c-long"] button.open').click();
            const wait = () => (document.querySelector(`[data-row="${last}"]`) ? resolve() : requestAnimationFrame(wait));
            wait();
          }),
      ),
    `a${MESSAGES / 2 - 1}`,
  );
  // The plain-HTML baseline: the rows the transcript drew, repeated to the conversation's length.
  await page.evaluate((count) => {
    const drawn = [...document.querySelectorAll(".transcript .slot")].map((slot) => slot.outerHTML);
    window.__plain = Array.from({ length: count }, (_, i) => drawn[i % drawn.length]).join("");
  }, MESSAGES);
  const inserted = await page.evaluate(() => {
    const box = document.createElement("div");
    box.className = "plain-box";
    // Over the transcript and of its size, so a screen of scrolling is the same distance in both.
    const at = document.querySelector(".transcript").getBoundingClientRect();
    box.style.cssText = `position:fixed;left:${at.left}px;top:${at.top}px;width:${at.width}px;height:${at.height}px;overflow:auto;z-index:10;background:#fff`;
    document.body.append(box);
    return window.__frames(async () => {
      box.innerHTML = window.__plain;
      void box.offsetHeight;
    });
  });
  // Scrolling from the end to the top, one screen per frame.
  const scrollThrough = (selector) =>
    page.evaluate(
      (sel) =>
        window.__frames(
          () =>
            new Promise((resolve) => {
              const box = document.querySelector(sel);
              box.scrollTop = box.scrollHeight;
              // The transcript reads older pages as it nears its start: the top is its first row.
              const atStart = () => box.scrollTop <= 0 && (sel !== ".transcript" || box.querySelector('[data-row="u0"]'));
              const step = () => {
                if (atStart()) return resolve();
                box.scrollTop -= box.clientHeight;
                requestAnimationFrame(step);
              };
              requestAnimationFrame(step);
            }),
        ),
      selector,
    );
  const scrolledPlain = await scrollThrough(".plain-box");
  await page.evaluate(() => document.querySelector(".plain-box").remove());
  const scrolled = await scrollThrough(".transcript");

  await page.click("button[aria-label='New chat']");
  await page.waitForSelector(".empty");
  await page.fill("textarea", "go");
  await page.press("textarea", "Enter");
  await page.waitForSelector('[data-streaming="true"]');
  const chunks = Array.from({ length: DELTAS }, (_, i) => (i % 40 === 39 ? `word${i}\n\n` : `word${i} `));
  const streamed = await page.evaluate(
    ([parts, perFrame]) =>
      window.__frames(
        () =>
          new Promise((resolve) => {
            let next = 0;
            const total = parts.join("").replace(/\s+/g, "").length;
            const feed = () => {
              for (const end = Math.min(parts.length, next + perFrame); next < end; next++)
                window.__quarro_event("harness-stream-event", JSON.stringify({ id: "c-new", event: { kind: "delta", text: parts[next] } }));
              if (next < parts.length) return requestAnimationFrame(feed);
              const done = () => {
                const shown = document.querySelector('[data-streaming="true"] .prose')?.textContent.replace(/\s+/g, "").length ?? 0;
                if (shown >= total) resolve();
                else requestAnimationFrame(done);
              };
              done();
            };
            feed();
          }),
      ),
    [chunks, PER_FRAME],
  );
  const appended = await page.evaluate(
    ([parts, perFrame]) => {
      const box = document.createElement("div");
      box.style.whiteSpace = "pre-wrap";
      document.body.append(box);
      const node = document.createTextNode("");
      box.append(node);
      return window.__frames(
        () =>
          new Promise((resolve) => {
            let next = 0;
            const feed = () => {
              for (const end = Math.min(parts.length, next + perFrame); next < end; next++) node.appendData(parts[next]);
              if (next < parts.length) requestAnimationFrame(feed);
              else resolve();
            };
            feed();
          }),
      );
    },
    [chunks, PER_FRAME],
  );
  await page.context().close();

  const p95 = (gaps) => {
    const sorted = [...gaps].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
  };
  const line = (name, ours, base) =>
    console.log(
      `${name}: total ${ours.total.toFixed(0)} ms vs ${base.total.toFixed(0)} ms (×${(ours.total / base.total).toFixed(2)}); ` +
        `p95 frame ${p95(ours.gaps).toFixed(1)} ms vs ${p95(base.gaps).toFixed(1)} ms (×${(p95(ours.gaps) / p95(base.gaps)).toFixed(2)})`,
    );
  line(`opening ${MESSAGES} messages vs inserting them as HTML`, transcript, inserted);
  line(`scrolling ${MESSAGES} messages vs scrolling them as HTML`, scrolled, scrolledPlain);
  line(`${DELTAS} deltas through the listener vs appending to a text node`, streamed, appended);
} finally {
  await pages.close();
}
