// What the chip row's pickers offer: runners, models, runner modes and trust, each as picker groups.
import { modelPriceText } from "./format.js";
import {
  RUNNER_LABEL, RUNNER_MODES, SELECTABLE_RUNNERS, fitBlocks, fitReason, groupModelsByProvider, modelLabel, modelsForRunner,
  runnerCanRun,
} from "./runners.js";
import { THIS_COMPUTER } from "./wording.js";

/**
 * @typedef {{ value: string, label: string, note?: string | null, title?: string | null, disabled?: boolean }} PickerOption
 * @typedef {{ label?: string | null, options: PickerOption[] }} PickerGroup
 */
/** @typedef {import("./runners.js").ModelRow} ModelRow */
/** @typedef {import("./runners.js").EndpointRow} EndpointRow */

/** @param {string} runner */
export const runnerLabel = (runner) => (Object.hasOwn(RUNNER_LABEL, runner) ? /** @type {Record<string, string>} */ (RUNNER_LABEL)[runner] : runner);

/**
 * The runner picker: a runner missing from a known installed set cannot be chosen.
 * @param {Set<string> | null} installed null when unknown
 * @param {string} defaultRunner
 * @returns {PickerGroup[]}
 */
export function runnerGroups(installed, defaultRunner) {
  const options = SELECTABLE_RUNNERS.map((runner) => {
    const label = runnerLabel(runner);
    if (installed != null && !installed.has(runner))
      return {
        value: runner, label, note: "not installed", disabled: true,
        title: `${label} is not on ${THIS_COMPUTER}. Install its command-line tool and sign in, then it appears here — quarro drives it, it keeps its own account.`,
      };
    return { value: runner, label, note: runner === defaultRunner ? "default" : null, title: null, disabled: false };
  });
  return [{ options }];
}

/**
 * The model picker: every offered model is listed; one too big for this machine or one the
 * runner cannot run is shown but cannot be chosen.
 * @param {{ runner: string, models: ModelRow[], codexModels: ModelRow[], endpoints: EndpointRow[], openCodeServes: Set<string> | null, defaultModel: string }} c
 * @returns {PickerGroup[]}
 */
export function modelGroups({ runner, models, codexModels, endpoints, openCodeServes, defaultModel }) {
  return groupModelsByProvider(modelsForRunner(runner, models, codexModels), endpoints).map((group) => ({
    label: group.label,
    options: group.models.map((model) => {
      const name = modelLabel(model, model.id);
      if (fitBlocks(model.fit)) return { value: model.id, label: model.name || model.id, note: "won't fit in memory", title: fitReason(model.fit), disabled: true };
      if (!runnerCanRun(runner, model, openCodeServes))
        return {
          value: model.id, label: model.name || model.id, note: `${runnerLabel(runner)} can't run this one`, disabled: true,
          title: runner === "open-code"
            ? `OpenCode has no provider configured for ${name}. It keeps its own credentials, separate from quarro's — run \`opencode auth login\` in a terminal to add one.`
            : null,
        };
      const price = modelPriceText(model, endpoints);
      const note = model.id === defaultModel ? "default" : price === "free" || price === "included" ? null : price;
      return { value: model.id, label: model.name || model.id, note, title: null, disabled: false };
    }),
  }));
}

/** @param {string} runner @returns {PickerGroup[]} */
export function modeGroups(runner) {
  const modes = Object.hasOwn(RUNNER_MODES, runner) ? /** @type {Record<string, { value: string, label: string, note: string }[]>} */ (RUNNER_MODES)[runner] : [];
  return [{ options: [{ value: "", label: "its default", note: "quarro sends no setting" }, ...modes] }];
}

export const TRUST_WORD = Object.freeze({ trusted: "runs freely", guarded: "asks first", locked: "asks always" });

/** @type {PickerGroup[]} */
export const TRUST_GROUPS = [
  {
    options: [
      { value: "trusted", label: TRUST_WORD.trusted, title: "Reads, writes and runs commands without asking. Irreversible actions still stop." },
      { value: "guarded", label: TRUST_WORD.guarded, title: "Reads freely; asks before changing a file, running a command, or going online." },
      { value: "locked", label: TRUST_WORD.locked, title: "Asks before every action, including reading a file." },
    ],
  },
];

/** The folder chip's word. @param {string | null | undefined} folder */
export function folderChipText(folder) {
  if (!folder) return "Choose a folder";
  if (folder === "~") return "Home";
  const trimmed = folder.replace(/\/+$/, "");
  if (trimmed === "") return "/";
  return trimmed.split("/").at(-1) || folder;
}
