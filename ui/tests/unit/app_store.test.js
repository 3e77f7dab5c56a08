import { beforeEach, describe, expect, it } from "vitest";
import { AppStore } from "../../src/lib/state/app_store.svelte.js";
import { CarryOver, PageVisit, PendingConversation, SavedDraft } from "../../src/lib/state/handover.svelte.js";
import { installMockBridge } from "../mock_bridge.js";

let app;
let bridge;
const stored = () => Object.fromEntries(localStorage.items);

beforeEach(() => {
  localStorage.clear();
  localStorage.failing = false;
  app = new AppStore();
  bridge = installMockBridge(window, { ping: "pong: hello", get_providers: [{ id: "openai" }] });
});

describe("initApp", () => {
  it.each([
    ["the older runner key moves over", { "quarro.engine": "codex" }, "codex", { "quarro.runner": "codex", "quarro.defaultRunner": "codex", "quarro.defaultWorkspace": "" }],
    ["the newer key wins and the older stays", { "quarro.engine": "codex", "quarro.runner": "claude-code" }, "claude-code", { "quarro.engine": "codex", "quarro.runner": "claude-code", "quarro.defaultRunner": "claude-code", "quarro.defaultWorkspace": "" }],
    ["nothing stored", {}, "native", { "quarro.defaultRunner": "native", "quarro.defaultWorkspace": "" }],
    ["defaults copied from the chat page's values", { "quarro.runner": "codex", "quarro.workspace": "/w" }, "codex", { "quarro.runner": "codex", "quarro.workspace": "/w", "quarro.defaultRunner": "codex", "quarro.defaultWorkspace": "/w" }],
    ["an empty default stored before the first folder takes that folder", { "quarro.workspace": "/w", "quarro.defaultWorkspace": "" }, "native", { "quarro.workspace": "/w", "quarro.defaultRunner": "native", "quarro.defaultWorkspace": "/w" }],
  ])("%s", async (_, before, runner, after) => {
    for (const [key, value] of Object.entries(before)) localStorage.setItem(key, value);
    await app.initApp();
    expect(app.runner).toBe(runner);
    expect(stored()).toEqual(after);
    expect(app.defaultRunner).toBe(runner);
  });

  it("reads the stored preferences, pings and reads the providers, once", async () => {
    localStorage.setItem("quarro.firstRunSeen", "1");
    localStorage.setItem("quarro.lastConversation", "c1");
    localStorage.setItem("quarro.defaultModel", "m");
    localStorage.setItem("quarro.defaultRunner", "codex");
    await app.initApp();
    await app.initApp();
    expect(app).toMatchObject({ firstRunSeen: true, lastConversation: "c1", defaultModel: "m", defaultRunner: "codex", connected: true });
    expect(app.providers).toEqual([{ id: "openai" }]);
    expect(bridge.calls).toEqual([
      { cmd: "ping", args: { value: "hello" } },
      { cmd: "get_providers", args: {} },
    ]);
  });

  it.each([
    ["a failed ping", { ping: { error: "down" } }, false],
    ["an answer that is not a pong", { ping: "hello" }, false],
  ])("%s leaves the core unconnected", async (_, answers, connected) => {
    bridge = installMockBridge(window, { get_providers: { error: "x" }, ...answers });
    app = new AppStore({ providers: [{ id: "kept" }] });
    await app.initApp();
    expect(app.connected).toBe(connected);
    expect(app.providers).toEqual([{ id: "kept" }]);
  });

  it("storage that refuses shows the first-run screen", async () => {
    localStorage.failing = true;
    await app.initApp();
    expect(app.firstRunSeen).toBe(false);
    expect(app.connected).toBe(true);
  });
});

describe("store operations", () => {
  it.each([
    ["setWorkspace", ["/w"], "workspace", "/w", "quarro.workspace", "/w"],
    ["setRunner", ["codex"], "runner", "codex", "quarro.runner", "codex"],
    ["setLastConversation", ["c"], "lastConversation", "c", "quarro.lastConversation", "c"],
    ["setDefaultModel", ["m"], "defaultModel", "m", "quarro.defaultModel", "m"],
    ["setDefaultRunner", ["codex"], "defaultRunner", "codex", "quarro.defaultRunner", "codex"],
    ["setDefaultWorkspace", ["/d"], "defaultWorkspace", "/d", "quarro.defaultWorkspace", "/d"],
    ["markFirstRunSeen", [], "firstRunSeen", true, "quarro.firstRunSeen", "1"],
  ])("%s sets the field and its key", (operation, args, field, value, key, text) => {
    app[operation](...args);
    expect(app[field]).toBe(value);
    expect(localStorage.getItem(key)).toBe(text);
  });

  it.each([
    ["a fresh start: the first folder chosen becomes the default", {}, "/first"],
    ["a default chosen in Settings stays", { "quarro.defaultWorkspace": "/chosen" }, "/chosen"],
  ])("%s", async (_, before, expected) => {
    for (const [key, value] of Object.entries(before)) localStorage.setItem(key, value);
    await app.initApp();
    app.setWorkspace("/first");
    app.setWorkspace("/second");
    expect(app.defaultWorkspace).toBe(expected);
    expect(localStorage.getItem("quarro.defaultWorkspace")).toBe(expected);
  });

  it("clearing the default model removes its key", () => {
    app.setDefaultModel("m");
    app.setDefaultModel("");
    expect(localStorage.getItem("quarro.defaultModel")).toBeNull();
  });

  it("a refused write keeps the new value", () => {
    localStorage.failing = true;
    app.setRunner("codex");
    expect(app.runner).toBe("codex");
  });

  it("update notice state", () => {
    app.hideUpdate();
    app.setPendingUpdate("1.4.0");
    expect([app.pendingUpdate, app.updateHidden]).toEqual([{ version: "1.4.0" }, false]);
    app.hideUpdate();
    expect(app.updateHidden).toBe(true);
    app.showUpdate();
    app.hideUpdate();
    app.clearPendingUpdate();
    expect([app.pendingUpdate, app.updateHidden]).toEqual([null, false]);
  });

  it("hand-over stores", () => {
    const [pendingConversation, savedDraft, carryOver] = [new PendingConversation(), new SavedDraft(), new CarryOver()];
    pendingConversation.requestOpenConversation("c1");
    expect(pendingConversation.takeOpenConversation()).toBe("c1");
    expect(pendingConversation.takeOpenConversation()).toBe("");
    savedDraft.setDraft("c1", "half a thought");
    savedDraft.setDraft("c2", "another");
    expect([savedDraft.getDraft("c1"), savedDraft.getDraft("c2")]).toEqual(["", "another"]);
    carryOver.keepCarryOver({ text: "t", runner: "codex", model: "m", workspace: "/w" });
    carryOver.clearCarryOver();
    const { active, text, runner, model, workspace } = carryOver;
    expect({ active, text, runner, model, workspace }).toEqual({ active: false, text: "", runner: "", model: "", workspace: "" });
  });

  it("page visit: a new chat asked for is started by the next visit", () => {
    const pageVisit = new PageVisit();
    pageVisit.askForNewChat();
    expect([pageVisit.opened, pageVisit.wantNew]).toEqual([false, true]);
    pageVisit.markOpened();
    expect([pageVisit.opened, pageVisit.wantNew]).toEqual([true, false]);
  });
});

describe("loaders", () => {
  it("installed runners: asked once, native always in, unknown again after a failure", async () => {
    bridge.answer("detect_runners", [
      { id: "claude-code", installed: true },
      { id: "codex", installed: false },
    ]);
    const first = app.loadInstalledRunners();
    const second = app.loadInstalledRunners();
    await Promise.all([first, second]);
    expect(app.installedRunners).toEqual(new Set(["native", "claude-code"]));
    expect(bridge.callsOf("detect_runners")).toHaveLength(1);

    app = new AppStore();
    bridge.answer("detect_runners", { error: "x" });
    await app.loadInstalledRunners();
    expect(app.installedRunners).toBeNull();
  });

  it("OpenCode's servable models: an empty answer means no limit, and nothing is asked twice", async () => {
    bridge.answer("opencode_servable_models", []);
    await app.loadOpenCodeServes();
    expect(app.openCodeServes).toEqual(new Set());
    await app.loadOpenCodeServes();
    expect(bridge.callsOf("opencode_servable_models")).toHaveLength(1);

    app = new AppStore();
    bridge.answer("opencode_servable_models", ["a", "b"]);
    await app.loadOpenCodeServes();
    expect(app.openCodeServes).toEqual(new Set(["a", "b"]));
  });
});
