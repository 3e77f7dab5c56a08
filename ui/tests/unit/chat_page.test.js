// The chat page's turn rules without a page: scripted sessions through the real listener, and the
// requests they save, each stored by the core.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installMockBridge } from "../mock_bridge.js";
import { CORE, FOLDER, REPLAYED_TURN, summary } from "../pages/chat_fixtures.js";
import { ChatPageState } from "../../src/lib/state/chat_page.svelte.js";
import { app } from "../../src/lib/state/app_store.svelte.js";
import { carryOver } from "../../src/lib/state/handover.svelte.js";
import { resetForTests } from "../../src/lib/session_events.js";
import { storeInCore } from "./core_fixtures.js";

beforeAll(() => {
  globalThis.requestAnimationFrame = (callback) => setTimeout(() => callback(performance.now()), 0);
  globalThis.cancelAnimationFrame = (id) => clearTimeout(id);
});
afterEach(() => resetForTests());

const STAGED = { id: "a1", media_type: "image/png", name: "a.png", width: 1, height: 1, byte_len: 68, preview: "data:image/png;base64,AA==" };

/** A mounted page on a new chat in FOLDER, with the core answering `extra` over the usual answers. */
async function page(extra = {}) {
  const bridge = installMockBridge(globalThis, { ...CORE, list_conversations: [], ...extra });
  carryOver.clearCarryOver();
  app.setWorkspace(FOLDER);
  const chat = new ChatPageState();
  await chat.mount();
  return { chat, bridge };
}

const saved = async (bridge) => {
  await vi.waitFor(() => expect(bridge.callsOf("append_turn")).toHaveLength(1));
  return bridge.callsOf("append_turn")[0].request;
};

describe("a turn's save", () => {
  it.each([
    ["a finished turn", "run the tests", [], (bridge) => bridge.play("c-new", REPLAYED_TURN), {
      assistant_content: "All 12 tests pass.", cost_basis: "billed", generating_ms: 2000, calls: 2,
    }],
    ["a done with is_error", "run the tests", [], (bridge) => bridge.play("c-new", [
      { kind: "text", text: "partial" },
      { kind: "done", result: "Not logged in · Please run /login", is_error: true, cost_basis: "billed" },
    ]), { status: "failed", error: "Not logged in · Please run /login", assistant_content: "", items: [] }],
    ["a stopped turn", "run the tests", [], (_, chat) => chat.stop(), { status: "interrupted", assistant_content: "", cost_basis: "unrecorded" }],
    ["a turn stopped mid-stream keeps what streamed", "run the tests", [], (bridge, chat) => {
      bridge.play("c-new", [{ kind: "delta", text: "slow0 " }, { kind: "delta", text: "slow1" }]);
      return chat.stop();
    }, { status: "interrupted", assistant_content: "slow0 slow1", items: [{ kind: "text", text: "slow0 slow1" }] }],
    ["an image-only turn", "", [STAGED], (bridge) => bridge.play("c-new", [{ kind: "done", result: "A cat.", is_error: false }]), {
      user_content: "", assistant_content: "A cat.",
    }],
  ])("%s is saved and the core accepts it", async (_, text, staged, script, expected) => {
    const { chat, bridge } = await page();
    chat.staged = staged;
    chat.setText(text);
    await chat.send();
    expect(chat.busy).toBe(true);
    await script(bridge, chat);
    const request = await saved(bridge);
    expect(request).toMatchObject({ conversation_id: "c-new", turn_id: "r1", user_content: text, ...expected });
    const stored = storeInCore(request);
    expect(stored.error).toBeUndefined();
    expect(chat.busy).toBe(false);
  });

  it("an error then its failed done save one failed turn, and leave a turn sent between them running", async () => {
    const { chat, bridge } = await page();
    chat.setText("run the tests");
    await chat.send();
    bridge.play("c-new", [
      { kind: "text", text: "partial" },
      { kind: "error", message: "The model's response ended unexpectedly." },
      { kind: "changed", files: 1 },
    ]);
    const request = await saved(bridge);
    expect(request).toMatchObject({ status: "failed", error: "The model's response ended unexpectedly.", user_content: "run the tests" });
    expect(storeInCore(request).error).toBeUndefined();
    expect(chat.busy).toBe(false);
    chat.setText("try again");
    await chat.send();
    await vi.waitFor(() => expect(bridge.callsOf("send_harness_message")).toHaveLength(2));
    bridge.play("c-new", [{ kind: "done", result: "", is_error: true, cost_basis: "billed" }]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.callsOf("append_turn")).toHaveLength(1);
    expect(chat.busy).toBe(true);
    bridge.play("c-new", [{ kind: "done", result: "All pass.", is_error: false }]);
    await vi.waitFor(() => expect(bridge.callsOf("append_turn")).toHaveLength(2));
    expect(bridge.callsOf("append_turn")[1].request).toMatchObject({ user_content: "try again", assistant_content: "All pass." });
  });

  it("the sidebar stops saying working once the ended turn is stored", async () => {
    const { chat, bridge } = await page({ append_turn: { held: true }, running_turns: ["c-new"] });
    chat.setText("hi");
    await chat.send();
    bridge.play("c-new", [{ kind: "done", result: "Hello.", is_error: false }]);
    await vi.waitFor(() => expect(bridge.callsOf("append_turn")).toHaveLength(1));
    await vi.waitFor(() => expect(chat.running.has("c-new")).toBe(true));
    bridge.answer("running_turns", []);
    bridge.release("append_turn", summary("c-new", "hi"));
    await vi.waitFor(() => expect(chat.running.has("c-new")).toBe(false));
  });

  it("a finished row keeps one copy of a result it already streamed", async () => {
    const { chat, bridge } = await page();
    chat.setText("hi");
    await chat.send();
    bridge.play("c-new", [{ kind: "text", text: "Same words." }, { kind: "done", result: " Same words. ", is_error: false }]);
    const request = await saved(bridge);
    expect(request.items).toEqual([{ kind: "text", text: "Same words." }]);
    expect(chat.rows.at(-1)?.content).toBe("Same words.");
  });

  it("a queued text goes out once the declined question's turn has sent its closing done", async () => {
    const { chat, bridge } = await page({ answer_question: null });
    chat.setText("first");
    await chat.send();
    bridge.play("c-new", [{ kind: "question_asked", question: { id: "q1", questions: [{ question: "Which?" }] } }]);
    expect(chat.question?.phase).toBe("waiting");
    chat.setText("do the other thing instead");
    await chat.send();
    expect(bridge.callsOf("answer_question")).toEqual([{ requestId: "q1", answer: { outcome: "declined" } }]);
    await vi.waitFor(() => expect(bridge.callsOf("append_turn")).toHaveLength(1));
    expect(bridge.callsOf("append_turn")[0].request).toMatchObject({ status: "interrupted", user_content: "first" });
    expect(chat.busy).toBe(true);
    const rows = chat.rows.length;
    bridge.play("c-new", [{ kind: "text", text: "tail of the declined turn" }, { kind: "error", message: "declined" }]);
    expect(chat.rows.length).toBe(rows);
    expect(chat.rows.some((r) => r.content.includes("tail"))).toBe(false);
    expect(bridge.callsOf("send_harness_message")).toHaveLength(1);
    bridge.play("c-new", [{ kind: "done", result: "", is_error: true }]);
    await vi.waitFor(() => expect(bridge.callsOf("send_harness_message")).toHaveLength(2));
    expect(bridge.callsOf("send_harness_message")[1]).toMatchObject({ text: "do the other thing instead" });
    expect(bridge.callsOf("append_turn")).toHaveLength(1);
    bridge.play("c-new", [{ kind: "done", result: "Done the other thing.", is_error: false }]);
    await vi.waitFor(() => expect(bridge.callsOf("append_turn")).toHaveLength(2));
    expect(bridge.callsOf("append_turn")[1].request).toMatchObject({ user_content: "do the other thing instead", assistant_content: "Done the other thing." });
  });

  it("Stop while the declined turn runs out stops the session and gives the queued text back", async () => {
    const { chat, bridge } = await page({ answer_question: null });
    chat.setText("first");
    await chat.send();
    bridge.play("c-new", [{ kind: "question_asked", question: { id: "q1", questions: [{ question: "Which?" }] } }]);
    chat.setText("something else");
    await chat.send();
    expect(chat.busy).toBe(true);
    expect(chat.text).toBe("");
    await chat.stop();
    expect(chat.busy).toBe(false);
    expect(chat.text).toBe("something else");
    expect(bridge.callsOf("stop_harness_session")).toEqual([{ conversationId: "c-new" }]);
    bridge.play("c-new", [{ kind: "done", result: "", is_error: true }]);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(bridge.callsOf("send_harness_message")).toHaveLength(1);
  });

  it("streamed text is revealed a frame at a time; a text event takes its place", async () => {
    const { chat, bridge } = await page();
    chat.setText("hi");
    await chat.send();
    const frames = [];
    const realFrame = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = (callback) => frames.push(callback);
    try {
      bridge.play("c-new", [{ kind: "delta", text: "x".repeat(1000) }, { kind: "delta", text: "y".repeat(10) }]);
      const seen = [];
      while (frames.length > 0) {
        frames.shift()(0);
        seen.push(chat.revealed.length);
      }
      expect(seen).toEqual([556, 806, 919, 970, 992, 1004, 1010]);
      bridge.play("c-new", [{ kind: "text", text: "whole" }]);
      expect(chat.revealed).toBe("");
      expect(chat.rows.at(-1)?.content).toBe("whole");
    } finally {
      globalThis.requestAnimationFrame = realFrame;
    }
  });
});

describe("model and runner changes", () => {
  it("a live session restarts on a new model and the note counts dropped messages", async () => {
    const { chat, bridge } = await page({ get_conversation: null });
    chat.setText("hi");
    await chat.send();
    bridge.play("c-new", [{ kind: "done", result: "ok", is_error: false }]);
    await saved(bridge);
    bridge.answer("start_harness_session", { dropped: 3 });
    await chat.changeModel("qwen3:8b");
    expect(bridge.callsOf("stop_harness_session")).toEqual([{ conversationId: "c-new" }]);
    expect(chat.runnerNoteText).toBe(
      "Now on Qwen3 8B — it has the conversation so far, except the earliest 3 messages, which did not fit its context window.",
    );
  });

  it("Claude Code keeps a model it has an alias for, under the alias", async () => {
    const { chat } = await page();
    await chat.changeRunner("claude-code");
    expect(chat.model).toBe("sonnet");
    expect(chat.runnerNoteText).toContain("on your subscription");
    expect(app.runner).toBe("claude-code");
    await chat.changeRunner("native");
  });

  it("a session that will not start says so and watches nothing", async () => {
    const { chat } = await page({ start_harness_session: { error: "no runner" }, create_conversation: summary("c-x", "x") });
    chat.setText("hi");
    await chat.send();
    expect(chat.errorNote).toBe("Quarro could not start the agent. Check the runner and model beside the message box, then try again. Reason: no runner");
    expect(chat.watched).toBe(null);
    expect(chat.text).toBe("hi");
  });
});

describe("runner modes", () => {
  it("are read at mount for Claude Code, for the folder and runner", async () => {
    app.setRunner("claude-code");
    try {
      const { chat, bridge } = await page({ get_runner_mode: "plan" });
      await vi.waitFor(() => expect(chat.runnerMode).toBe("plan"));
      expect(bridge.callsOf("get_runner_mode")[0]).toEqual({ workspace: FOLDER, runner: "claude-code" });
    } finally {
      app.setRunner("native");
    }
  });
});
