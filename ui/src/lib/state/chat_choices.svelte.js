// What the chat works with and what it can choose from: the catalogue of models, endpoints and
// skills, the runner, model, trust and runner mode of the chip row, and the folder; a change to one
// of them restarts a live session.
import { shell } from "../bridge.js";
import * as core from "../commands.js";
import { claudeCodeAliasFor, fitBlocks, modelLabel, modelsForRunner, runnerCanRun } from "../runners.js";
import { modelNote, runnerNote } from "../turn_flow.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { app } from "./app_store.svelte.js";

/** @typedef {import("../runners.js").ModelRow} ModelRow */
/** @typedef {import("../runners.js").EndpointRow} EndpointRow */
/** @typedef {import("../turn_flow.js").SlashCommand} SlashCommand */
/** @typedef {{ status: "idle" } | { status: "pending" } | { status: "done", email: string | null } | { status: "failed", message: string }} SignIn */

export class ChatChoices {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  #models = $state.raw(/** @type {ModelRow[]} */ ([]));
  #endpoints = $state.raw(/** @type {EndpointRow[]} */ ([]));
  #codexModels = $state.raw(/** @type {ModelRow[]} */ ([]));
  #codexCommands = $state.raw(/** @type {string[]} */ ([]));
  #skills = $state.raw(/** @type {SlashCommand[]} */ ([]));
  #skillCount = $state(/** @type {number | null} */ (null));
  watcherModel = $state(/** @type {string | null} */ (null));
  #runner = $state("native");
  model = $state("");
  #trust = $state("guarded");
  runnerMode = $state(/** @type {string | null} */ (null));
  signIn = $state.raw(/** @type {SignIn} */ ({ status: "idle" }));
  #discovering = false;
  #modeRead = 0;

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
    this.#runner = app.runner || "native";
  }

  get models() {
    return this.#models;
  }
  get endpoints() {
    return this.#endpoints;
  }
  get codexModels() {
    return this.#codexModels;
  }
  get codexCommands() {
    return this.#codexCommands;
  }
  get skills() {
    return this.#skills;
  }
  get skillCount() {
    return this.#skillCount;
  }
  get runner() {
    return this.#runner;
  }
  get trust() {
    return this.#trust;
  }

  /** The catalogue read when the page is shown: models first, then what the chips offer. */
  async load() {
    try {
      this.#models = await core.getAvailableModels();
      this.chooseDefaultModel();
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.modelsUnreadable, error);
    }
    this.discoverModels();
    app.loadInstalledRunners();
    core.getWatcher().then((w) => (this.watcherModel = w?.model ?? null), () => (this.watcherModel = null));
    await this.readTrust();
    this.readRunnerMode();
    core.listEndpoints().then((list) => (this.#endpoints = list), () => {});
    this.readSkills();
    core.listCodexCommands().then((list) => (this.#codexCommands = list), () => {});
    core.listCodexModels().then(
      (list) => (this.#codexModels = list.map((/** @type {ModelRow} */ m) => ({ ...m, on_plan: true, provider: "codex" }))),
      () => {},
    );
  }

  get currentModel() {
    return this.findModel(this.model);
  }
  /** @param {string | null | undefined} id */
  findModel(id) {
    if (!id) return null;
    return modelsForRunner(this.#runner, this.#models, this.#codexModels).find((m) => m.id === id) ??
      [...this.#models, ...this.#codexModels].find((m) => m.id === id) ?? null;
  }
  chooseDefaultModel() {
    const offered = modelsForRunner(this.#runner, this.#models, this.#codexModels);
    if (offered.length === 0) return;
    const serves = app.openCodeServes;
    const fits = offered.filter((m) => !fitBlocks(m.fit));
    this.model = (fits.find((m) => runnerCanRun(this.#runner, m, serves)) ?? fits[0] ?? offered[0]).id;
  }

  /** @param {string} id */
  canRun(id) {
    const offered = modelsForRunner(this.#runner, this.#models, this.#codexModels);
    const model = offered.find((m) => m.id === id);
    return Boolean(model) && runnerCanRun(this.#runner, model, app.openCodeServes);
  }

  async discoverModels() {
    if (this.#discovering) return;
    this.#discovering = true;
    try {
      await core.discoverModels();
      const models = await core.getAvailableModels();
      this.#models = models;
      if (models.length > 0 && !this.canRun(this.model)) this.chooseDefaultModel();
    } catch {
      // discovery is silent
    } finally {
      this.#discovering = false;
    }
  }

  async readTrust() {
    try {
      this.#trust = (await core.getWorkspaceTrust(this.#chat.session.sessionFolder ?? app.workspace)) ?? "guarded";
    } catch {
      this.#trust = "guarded";
    }
  }

  async readSkills() {
    try {
      const list = await core.listSkills(app.workspace || null);
      const offered = list.filter((/** @type {any} */ s) => s.enabled && !s.held);
      this.#skills = offered.map((/** @type {any} */ s) => ({ name: s.name, description: s.description ?? null, source: s.source ?? null }));
      this.#skillCount = offered.length;
    } catch {
      this.#skills = [];
      this.#skillCount = null;
    }
  }

  async readRunnerMode() {
    const read = ++this.#modeRead;
    if (this.#runner !== "claude-code" && this.#runner !== "codex") {
      this.runnerMode = null;
      return;
    }
    let mode = null;
    try {
      mode = (await core.getRunnerMode(this.#chat.session.sessionFolder ?? app.workspace, this.#runner)) ?? null;
    } catch {
      mode = null;
    }
    if (read === this.#modeRead) this.runnerMode = mode;
  }

  /** @param {string} runner */
  setRunner(runner) {
    this.#runner = runner;
    app.setRunner(runner);
    this.readRunnerMode();
  }

  get #restartsOnChange() {
    return this.#chat.conversation.current != null && this.#chat.session.live;
  }

  /** @param {string} runner */
  async changeRunner(runner) {
    if (runner === this.#runner) return;
    if (runner === "open-code") await app.loadOpenCodeServes();
    this.setRunner(runner);
    const offered = modelsForRunner(runner, this.#models, this.#codexModels);
    let moved = false;
    let stuck = false;
    // Only a model the person had is "moved" from; an empty choice is simply filled.
    const had = Boolean(this.model);
    const alias = runner === "claude-code" ? claudeCodeAliasFor(this.model) : null;
    if (alias) this.model = alias;
    else if (!this.canRun(this.model)) {
      const next = offered.find((m) => !fitBlocks(m.fit) && runnerCanRun(runner, m, app.openCodeServes));
      if (next) {
        this.model = next.id;
        moved = had;
      } else stuck = true;
    }
    if (this.#restartsOnChange) await this.#chat.session.restartSession();
    const carried = this.#chat.conversation.rows.length > 0;
    this.#chat.notes.runnerNoteText = runnerNote(runner, { model: this.currentModel, moved, stuck, endpoints: this.#endpoints, carried });
    this.#chat.composer.keepDraftIfNew();
  }

  /** @param {string} id */
  async changeModel(id) {
    if (this.#chat.session.live && this.#chat.session.sessionModel === id) return;
    this.model = id;
    this.#chat.composer.keepDraftIfNew();
    if (!this.#chat.session.live) return;
    this.#chat.notes.runnerNoteText = "";
    await this.#chat.session.restartSession();
    if (this.#chat.session.sessionModel === id && this.#chat.conversation.rows.length > 0) this.#chat.notes.runnerNoteText = modelNote(this.currentModel, this.#chat.session.dropped);
  }

  /** @param {string} trust */
  async changeTrust(trust) {
    if (trust === this.#trust) return;
    const before = this.#trust;
    this.#trust = trust;
    try {
      await core.setWorkspaceTrust(this.#chat.session.sessionFolder ?? app.workspace, trust);
    } catch (error) {
      this.#trust = before;
      this.#chat.notes.errorNote = withReason(TEXTS.notSaved, error);
      return;
    }
    if (this.#restartsOnChange) await this.#chat.session.restartSession();
  }

  /** @param {string} mode empty for none */
  async changeRunnerMode(mode) {
    if (this.#runner !== "claude-code" && this.#runner !== "codex") return;
    const before = this.runnerMode ?? "";
    if (mode === before) return;
    this.runnerMode = mode || null;
    try {
      await core.setRunnerMode(this.#chat.session.sessionFolder ?? app.workspace, this.#runner, mode);
    } catch (error) {
      this.runnerMode = before || null;
      this.#chat.notes.errorNote = withReason(TEXTS.notSaved, error);
      return;
    }
    if (this.#restartsOnChange) await this.#chat.session.restartSession();
  }

  async chooseFolder() {
    let path;
    try {
      path = await shell("dialog.open", { directory: true, multiple: false, defaultPath: this.#chat.session.sessionFolder ?? app.workspace });
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.folderFailed, error);
      return;
    }
    if (typeof path !== "string" || !path) return;
    app.setWorkspace(path);
    if (this.#chat.conversation.current) {
      const id = this.#chat.conversation.current.id;
      try {
        await core.setConversationWorkspace(id, path);
        this.#chat.conversation.current = { ...this.#chat.conversation.current, workspace: path };
        this.#chat.conversation.conversations = this.#chat.conversation.conversations.map((c) => (c.id === id ? { ...c, workspace: path } : c));
      } catch {
        // the folder is still used for this visit
      }
    }
    await this.readTrust();
    this.readSkills();
    this.readRunnerMode();
    this.#chat.composer.keepDraftIfNew();
    if (this.#chat.conversation.current) await this.#chat.session.restartSession();
  }

  async signInToClaude() {
    this.signIn = { status: "pending" };
    try {
      const answer = await core.claudeAuthLogin();
      this.signIn = answer?.logged_in
        ? { status: "done", email: answer.email ?? null }
        : { status: "failed", message: "Claude Code's sign-in closed without finishing." };
    } catch (error) {
      this.signIn = { status: "failed", message: String(error) };
      return;
    }
    if (this.signIn.status === "done" && this.#runner === "claude-code" && this.#chat.conversation.current && this.#chat.session.live) await this.#chat.session.restartSession();
  }

  /** The models that can double-check: local ones, by their label. */
  get qcModels() {
    return this.#models.filter((m) => m.size_bytes != null).map((m) => ({ id: m.id, label: modelLabel(m, m.id) }));
  }
}
