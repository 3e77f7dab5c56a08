// The state every page shares, its local-storage keys, and the small hand-over stores between pages.
import { detectRunners, getProviders, openCodeServableModels, ping } from "./commands.js";
import { read, remove, write } from "./storage.js";

export const KEYS = {
  workspace: "quarro.workspace",
  firstRunSeen: "quarro.firstRunSeen",
  runner: "quarro.runner",
  legacyRunner: "quarro.engine",
  lastConversation: "quarro.lastConversation",
  defaultModel: "quarro.defaultModel",
  defaultRunner: "quarro.defaultRunner",
  defaultWorkspace: "quarro.defaultWorkspace",
  sidebarCollapsed: "quarro.sidebarCollapsed",
  zoom: "quarro.zoom",
  chatGrouping: "quarro.chatGrouping",
  collapsedFolders: "quarro.collapsedFolders",
};

const initial = () => ({
  providers: [],
  connected: false,
  workspace: "",
  liveWork: { streaming: false, runs: 0 },
  pendingUpdate: null,
  updateHidden: false,
  firstRunSeen: true,
  runner: "native",
  lastConversation: "",
  defaultModel: "",
  defaultRunner: "",
  defaultWorkspace: "",
  openCodeServes: null,
  installedRunners: null,
});

export const app = $state(initial());

// Page-visit flags, the pending-conversation slot, the saved composer text and the new-chat carry-over.
export const pageVisit = $state({ opened: false, wantNew: false });
export const pendingConversation = $state({ convId: "" });
export const savedDraft = $state({ conversationId: "", text: "" });
export const carryOver = $state({ active: false, text: "", runner: "", model: "", workspace: "" });

let started = false;

function readPreferences() {
  try {
    app.workspace = read(KEYS.workspace) ?? "";
    app.firstRunSeen = read(KEYS.firstRunSeen) === "1";
    const current = read(KEYS.runner);
    const chosen = current ?? read(KEYS.legacyRunner);
    app.runner = chosen || "native";
    if (chosen != null && current == null) {
      window.localStorage.setItem(KEYS.runner, chosen);
      window.localStorage.removeItem(KEYS.legacyRunner);
    }
    app.lastConversation = read(KEYS.lastConversation) ?? "";
    app.defaultModel = read(KEYS.defaultModel) ?? "";
    const defaultRunner = read(KEYS.defaultRunner);
    app.defaultRunner = defaultRunner ?? app.runner;
    if (defaultRunner == null) window.localStorage.setItem(KEYS.defaultRunner, app.runner);
    const defaultWorkspace = read(KEYS.defaultWorkspace);
    app.defaultWorkspace = defaultWorkspace ?? app.workspace;
    if (defaultWorkspace == null) window.localStorage.setItem(KEYS.defaultWorkspace, app.workspace);
  } catch {
    // unreadable storage: show the first-run screen rather than guess
    app.firstRunSeen = false;
  }
}

export async function initApp() {
  if (started) return;
  started = true;
  readPreferences();
  try {
    const reply = await ping("hello");
    app.connected = typeof reply === "string" && reply.startsWith("pong");
  } catch {
    app.connected = false;
  }
  try {
    app.providers = await getProviders();
  } catch {
    // keep the list as it was
  }
}

// A store field that is also kept under its local-storage key.
const remembered = (field, key) => (value) => {
  app[field] = value;
  write(key, value);
};

export const setWorkspace = remembered("workspace", KEYS.workspace);
export const setRunner = remembered("runner", KEYS.runner);
export const setLastConversation = remembered("lastConversation", KEYS.lastConversation);
export function setDefaultModel(id) {
  app.defaultModel = id;
  if (id) write(KEYS.defaultModel, id);
  else remove(KEYS.defaultModel);
}
export const setDefaultRunner = remembered("defaultRunner", KEYS.defaultRunner);
export const setDefaultWorkspace = remembered("defaultWorkspace", KEYS.defaultWorkspace);
export function markFirstRunSeen() {
  app.firstRunSeen = true;
  write(KEYS.firstRunSeen, "1");
}
export function setLiveWork(streaming, runs) {
  app.liveWork = { streaming, runs };
}
export function setPendingUpdate(version) {
  app.pendingUpdate = { version };
  app.updateHidden = false;
}
export const hideUpdate = () => (app.updateHidden = true);
export const showUpdate = () => (app.updateHidden = false);
export function clearPendingUpdate() {
  app.pendingUpdate = null;
  app.updateHidden = false;
}

export async function loadInstalledRunners() {
  if (app.installedRunners != null) return;
  app.installedRunners = new Set(["native"]);
  try {
    const rows = await detectRunners();
    app.installedRunners = new Set(["native", ...rows.filter((row) => row.installed).map((row) => row.id)]);
  } catch {
    app.installedRunners = null;
  }
}

export async function loadOpenCodeServes() {
  if (app.openCodeServes != null) return;
  app.openCodeServes = new Set();
  const ids = await openCodeServableModels();
  if (ids.length > 0) app.openCodeServes = new Set(ids);
}

export const requestOpenConversation = (id) => (pendingConversation.convId = id);
export function takeOpenConversation() {
  const id = pendingConversation.convId;
  pendingConversation.convId = "";
  return id;
}
export function setDraft(conversationId, text) {
  savedDraft.conversationId = conversationId;
  savedDraft.text = text;
}
export const getDraft = (conversationId) => (savedDraft.conversationId === conversationId ? savedDraft.text : "");
export function clearCarryOver() {
  Object.assign(carryOver, { active: false, text: "", runner: "", model: "", workspace: "" });
}

// Tests start each case from a fresh page.
export function resetForTests() {
  started = false;
  Object.assign(app, initial());
  Object.assign(pageVisit, { opened: false, wantNew: false });
  pendingConversation.convId = "";
  Object.assign(savedDraft, { conversationId: "", text: "" });
  clearCarryOver();
}
