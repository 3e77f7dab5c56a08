// The changes pane's ages and groups, the plans' sequence and labels, picker placement and the
// first-run screen's reading of the machine.
import { describe, expect, it } from "vitest";
import { changeAge, changeTag, groupChanges, showsGroups, undoOffer } from "../../src/lib/changes_view.js";
import { firstRunState, firstRunStatus, modelSizeFor, planDoorText } from "../../src/lib/first_run.js";
import { placeList } from "../../src/lib/picker_place.js";
import { planPosition, planSequence, planState, plansFrom, superseded, wrapStep } from "../../src/lib/plans.js";

describe("change ages", () => {
  const now = 1_000_000_000;
  it.each([
    [0, "now"], [44_000, "now"], [44_400, "now"], [44_600, "1m"], [-5_000, "now"], [45_000, "1m"], [90_000, "2m"], [59 * 60_000, "59m"],
    [60 * 60_000, "1h"], [90 * 60_000, "2h"], [23 * 3600_000, "23h"], [24 * 3600_000, "1d"], [36 * 3600_000, "2d"],
  ])("%i ms old reads %s", (age, text) => expect(changeAge(now - age, now)).toBe(text));
});

describe("change groups", () => {
  const row = (label, project, at, extra = {}) => ({ path: label, label, project, added: 1, removed: 0, undone: false, created: false, deleted: false, at, stale: false, ...extra });
  it("groups by project, newest first inside, groups by their newest change", () => {
    const groups = groupChanges([row("a", "web", 1), row("b", null, 5), row("c", "web", 9, { undone: true }), row("d", null, 2)]);
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.label), g.live])).toEqual([["web", ["c", "a"], 1], ["", ["b", "d"], 2]]);
    expect(showsGroups(groups)).toBe(true);
  });
  it.each([
    [[row("a", null, 1)], false],
    [[row("a", "api", 1)], true],
    [[], false],
  ])("%j shows groups: %s", (rows, grouped) => expect(showsGroups(groupChanges(rows))).toBe(grouped));
  it.each([
    [{ undone: true, stale: true }, "undone", "Already undone", false],
    [{ stale: true }, "you edited this after", "Left alone", false],
    [{ deleted: true }, "deleted", "Put this file back", true],
    [{ created: true }, "new file", "Delete this file", true],
    [{}, "", "Undo this change", true],
  ])("%j: tag %j, offer %j", (flags, tag, label, available) => {
    const r = row("src/a.c", null, 1, flags);
    expect(changeTag(r)).toBe(tag);
    expect(undoOffer(r)).toMatchObject({ label, available });
  });
});

describe("plans", () => {
  const call = (id, plan, planFilePath) => ({ kind: "tool_use", id, name: "ExitPlanMode", input: { plan, ...(planFilePath ? { planFilePath } : {}) } });
  const result = (id, is_error) => ({ kind: "tool_result", tool_use_id: id, is_error, content: "" });
  const rows = [
    { items: [call("p1", "# Move the parser\nfirst", "plans/a.md"), result("p1", true)] },
    { items: [call("p2", "  ", "plans/x.md"), call("p3", "# Other plan", null)] },
    { items: [call("p4", "# Move the parser, again", " plans/a.md "), result("p4", false)] },
  ];
  const plans = plansFrom(rows);
  const sequence = planSequence(plans);

  it("revisions of one plan file make one plan that moves to the end", () => {
    expect(plans.map((p) => [p.key, p.title, p.revisions.map((r) => [r.id, r.answered])])).toEqual([
      ["tool_use:p3", "Other plan", [["p3", null]]],
      ["plans/a.md", "Move the parser, again", [["p1", "declined"], ["p4", "approved"]]],
    ]);
    expect(sequence.map((e) => e.revision.id)).toEqual(["p3", "p1", "p4"]);
  });

  it.each([
    [0, "plan 1 of 2", "replaced", "replaced by a newer plan"],
    [1, "plan 2 of 2 · revision 1 of 2", "revised", "you declined it"],
    [2, "plan 2 of 2 · revision 2 of 2", null, "you approved it"],
  ])("entry %i: %j, %j, %j", (index, position, gone, label) => {
    expect(planPosition(sequence, index)).toBe(position);
    expect(superseded(sequence, index)).toBe(gone);
    expect(planState(sequence, index, null).label).toBe(label);
  });

  it.each([
    ["waiting", 1, "waiting on you"],
    ["waiting", 0, "revised since"],
    ["running", 1, "you approved it"],
    ["done", 1, "you approved it"],
    ["denied", 1, "you declined it"],
    [null, 1, "no answer recorded"],
  ])("a plan approval %j shows entry %i as %j", (phase, index, label) => {
    const own = planSequence(plansFrom([{ items: [call("a", "# A", "p.md")] }, { items: [call("b", "# B", "p.md")] }]));
    expect(planState(own, index, phase).label).toBe(label);
  });

  it("one plan of one revision has no position", () => {
    expect(planPosition(planSequence(plansFrom([{ items: [call("a", "# A")] }])), 0)).toBe("");
  });
  it.each([[3, 2, 1, 0], [3, 0, -1, 2], [1, 0, 1, 0]])("length %i at %i stepping %i goes to %i", (n, i, step, to) => expect(wrapStep(n, i, step)).toBe(to));
});

describe("picker placement", () => {
  const win = { width: 1000, height: 700 };
  it.each([
    ["near the top", { top: 40, bottom: 64, left: 100 }, false, 420, 72, null],
    ["near the bottom", { top: 640, bottom: 664, left: 100 }, true, 420, null, 68],
    ["in a short window", { top: 50, bottom: 74, left: 100 }, false, 120, 82, null],
  ])("%s", (_, button, above, maxHeight, top, bottom) => {
    const place = placeList(button, { ...win, height: button.top === 50 ? 200 : 700 });
    expect(place).toMatchObject({ above, maxHeight, top, bottom, left: 100 });
  });
  it.each([[900, 300, 692], [2, 300, 8], [100, 300, 100]])("a list %i px from the left, %i wide, starts at %i", (left, width, at) =>
    expect(placeList({ top: 40, bottom: 64, left }, win, width).left).toBe(at));
});

describe("first run", () => {
  it.each([[8 * 1073741824, 4], [16 * 1073741824, 8], [1073741824, 1], [0, 1]])("%i bytes of memory: models up to %i GB", (bytes, gb) =>
    expect(modelSizeFor(bytes)).toBe(gb));
  const local = { id: "q", size_bytes: 1 };
  const cloud = { id: "c" };
  it.each([
    [[{ configured: true, model_count: 3 }], [cloud, local], [], "ready", "2 models ready · 1 run free on your computer."],
    [[{ configured: true, model_count: 0 }], [local], [], "local", "1 model on this computer, ready to go. They cost nothing to run, and nothing you send them leaves the machine."],
    [[], [], [{ id: "codex", label: "Codex", installed: true }], "none", "Codex is already on this computer — if you are signed in, that is your way in and it costs nothing extra. The other two below are still open to you."],
    [[], [], [], "none", "Nothing can answer yet — quarro knows where to find models, it just has no way in to any of them. Pick one of the three below and you are running in a couple of minutes."],
  ])("providers %j, models %j, runners %j: %s", (providers, models, installed, state, status) => {
    expect(firstRunState(providers, models)).toBe(state);
    expect(firstRunStatus(state, models, installed)).toBe(status);
  });
  const claude = { id: "claude-code", label: "Claude Code", installed: true };
  const codex = { id: "codex", label: "Codex", installed: true };
  it.each([
    [[claude, codex], { checked: true, logged_in: true, email: "ann@example.com" }, /^Claude Code and Codex are already installed — nothing to download\. Claude Code is signed in as ann@example\.com — pick it/],
    [[claude], { checked: true, logged_in: false }, /Claude Code isn’t signed in yet — sign in below, no terminal needed\./],
    [[codex], null, /^Codex is already installed — nothing to download\. If you are signed in, pick it below/],
    [[], null, /^No extra cost — the plan does the work\./],
  ])("the plan door for %j", (installed, status, text) => expect(planDoorText(installed, status)).toMatch(text));
});
