// Owns the state every page shares: the core's providers and connection, the chat page's folder and
// runner, the defaults of a new chat, live work, the pending update and what runners are installed.
// Fields are read through getters and changed only through the methods below, so every write of a
// remembered field also reaches its local-storage key.
import { detectRunners, getProviders, openCodeServableModels, ping } from "../commands.js";
import { KEYS, remove, strict, write } from "./storage.js";

/** @typedef {{ id: string, name: string, configured: boolean, enabled: boolean, model_count: number }} Provider */
/** @typedef {{ streaming: boolean, runs: number }} LiveWork */
/** @typedef {{ version: string }} PendingUpdate */

export class AppStore {
  #providers = $state.raw(/** @type {Provider[]} */ ([]));
  #connected = $state(false);
  #workspace = $state("");
  #liveWork = $state.raw(/** @type {LiveWork} */ ({ streaming: false, runs: 0 }));
  #pendingUpdate = $state.raw(/** @type {PendingUpdate | null} */ (null));
  #updateHidden = $state(false);
  #firstRunSeen = $state(true);
  #runner = $state("native");
  #lastConversation = $state("");
  #defaultModel = $state("");
  #defaultRunner = $state("");
  #defaultWorkspace = $state("");
  /** null: not asked yet; an empty set: no limit known */
  #openCodeServes = $state.raw(/** @type {Set<string> | null} */ (null));
  /** null: unknown */
  #installedRunners = $state.raw(/** @type {Set<string> | null} */ (null));
  #started = false;

  /** @param {{ providers?: Provider[] }} [start] a fresh page starts empty; tests may start with a list */
  constructor(start = {}) {
    if (start.providers) this.#providers = start.providers;
  }

  get providers() {
    return this.#providers;
  }
  /** the core answered the start-up ping */
  get connected() {
    return this.#connected;
  }
  /** the folder the chat page works in */
  get workspace() {
    return this.#workspace;
  }
  get liveWork() {
    return this.#liveWork;
  }
  get pendingUpdate() {
    return this.#pendingUpdate;
  }
  get updateHidden() {
    return this.#updateHidden;
  }
  get firstRunSeen() {
    return this.#firstRunSeen;
  }
  /** the runner of the chat page */
  get runner() {
    return this.#runner;
  }
  get lastConversation() {
    return this.#lastConversation;
  }
  /** the model of a new chat; empty when none was chosen */
  get defaultModel() {
    return this.#defaultModel;
  }
  get defaultRunner() {
    return this.#defaultRunner;
  }
  get defaultWorkspace() {
    return this.#defaultWorkspace;
  }
  get openCodeServes() {
    return this.#openCodeServes;
  }
  get installedRunners() {
    return this.#installedRunners;
  }

  // One guarded block: a refused read or write anywhere shows the first-run screen rather than guess.
  #readPreferences() {
    try {
      this.#workspace = strict.read(KEYS.workspace) ?? "";
      this.#firstRunSeen = strict.read(KEYS.firstRunSeen) === "1";
      const current = strict.read(KEYS.runner);
      const chosen = current ?? strict.read(KEYS.legacyRunner);
      this.#runner = chosen || "native";
      if (chosen != null && current == null) {
        strict.write(KEYS.runner, chosen);
        strict.remove(KEYS.legacyRunner);
      }
      this.#lastConversation = strict.read(KEYS.lastConversation) ?? "";
      this.#defaultModel = strict.read(KEYS.defaultModel) ?? "";
      const defaultRunner = strict.read(KEYS.defaultRunner);
      this.#defaultRunner = defaultRunner ?? this.#runner;
      if (defaultRunner == null) strict.write(KEYS.defaultRunner, this.#runner);
      const defaultWorkspace = strict.read(KEYS.defaultWorkspace);
      // An empty default was stored before any folder was chosen: the folder chosen since stands in.
      this.#defaultWorkspace = defaultWorkspace || this.#workspace;
      if (defaultWorkspace !== this.#defaultWorkspace) strict.write(KEYS.defaultWorkspace, this.#defaultWorkspace);
    } catch {
      this.#firstRunSeen = false;
    }
  }

  /** Reads the stored preferences, pings the core and reads the providers; later calls do nothing. */
  async initApp() {
    if (this.#started) return;
    this.#started = true;
    this.#readPreferences();
    try {
      const reply = await ping("hello");
      this.#connected = typeof reply === "string" && reply.startsWith("pong");
    } catch {
      this.#connected = false;
    }
    try {
      this.#providers = await getProviders();
    } catch {
      // keep the list as it was
    }
  }

  /** @param {string} path */
  setWorkspace(path) {
    this.#workspace = path;
    write(KEYS.workspace, path);
    // The first folder chosen anywhere (the first-run screen, the chip) is the one new chats open on
    // until Settings picks another, so the settings checklist reads what the person already chose.
    if (!this.#defaultWorkspace && path) this.setDefaultWorkspace(path);
  }
  /** @param {string} id */
  setRunner(id) {
    this.#runner = id;
    write(KEYS.runner, id);
  }
  /** @param {string} id */
  setLastConversation(id) {
    this.#lastConversation = id;
    write(KEYS.lastConversation, id);
  }
  /** @param {string} id the model, or empty to choose none (the key is removed) */
  setDefaultModel(id) {
    this.#defaultModel = id;
    if (id) write(KEYS.defaultModel, id);
    else remove(KEYS.defaultModel);
  }
  /** @param {string} id */
  setDefaultRunner(id) {
    this.#defaultRunner = id;
    write(KEYS.defaultRunner, id);
  }
  /** @param {string} path */
  setDefaultWorkspace(path) {
    this.#defaultWorkspace = path;
    write(KEYS.defaultWorkspace, path);
  }
  markFirstRunSeen() {
    this.#firstRunSeen = true;
    write(KEYS.firstRunSeen, "1");
  }
  /** @param {boolean} streaming @param {number} runs */
  setLiveWork(streaming, runs) {
    this.#liveWork = { streaming, runs };
  }
  /** @param {string} version */
  setPendingUpdate(version) {
    this.#pendingUpdate = { version };
    this.#updateHidden = false;
  }
  hideUpdate() {
    this.#updateHidden = true;
  }
  showUpdate() {
    this.#updateHidden = false;
  }
  clearPendingUpdate() {
    this.#pendingUpdate = null;
    this.#updateHidden = false;
  }

  // The loaders mark their field before they await, so a second call meanwhile asks nothing.

  async loadInstalledRunners() {
    if (this.#installedRunners != null) return;
    this.#installedRunners = new Set(["native"]);
    try {
      const rows = /** @type {{ id: string, installed: boolean }[]} */ (await detectRunners());
      this.#installedRunners = new Set(["native", ...rows.filter((row) => row.installed).map((row) => row.id)]);
    } catch {
      this.#installedRunners = null;
    }
  }

  async loadOpenCodeServes() {
    if (this.#openCodeServes != null) return;
    this.#openCodeServes = new Set();
    const ids = /** @type {string[]} */ (await openCodeServableModels());
    if (ids.length > 0) this.#openCodeServes = new Set(ids);
  }
}

/** The one application store of the page. */
export const app = new AppStore();
