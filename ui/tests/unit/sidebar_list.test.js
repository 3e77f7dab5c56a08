// The conversation list's grouping, labels, order and times.
import { describe, expect, it } from "vitest";
import { folderLabel, groupByFolder, readCollapsed, readGrouping, relativeTime, rowStatus } from "../../src/lib/sidebar_list.js";

const chat = (id, workspace, updated_at = "2026-12-01T09:00:00+00:00") => ({ id, title: id, workspace, updated_at });

describe("folder groups", () => {
  it.each([
    ["/home/ann/proj", "proj"],
    ["/home/ann/proj/", "proj"],
    ["/home/ann/proj///", "proj"],
    ["/", "/"],
    ["//", "//"],
    ["~", "~"],
    ["", "no folder recorded"],
  ])("%j is labelled %j", (path, label) => expect(folderLabel(path)).toBe(label));

  it("groups by folder, newest first inside, the group without a folder last", () => {
    const groups = groupByFolder([
      chat("a", "/w/b", "2026-12-01T09:00:00+00:00"),
      chat("b", null),
      chat("c", "/w/a"),
      chat("d", "/w/b", "2026-12-02T09:00:00+00:00"),
      chat("e", undefined),
    ]);
    expect(groups.map((g) => [g.key, g.label, g.chats.map((c) => c.id)])).toEqual([
      ["/w/a", "a", ["c"]],
      ["/w/b", "b", ["d", "a"]],
      ["", "no folder recorded", ["b", "e"]],
    ]);
  });

  it.each([
    [["a10", "a2", "A1"], ["A1", "a2", "a10"]],
    [["Zeta", "alpha", "Beta"], ["alpha", "Beta", "Zeta"]],
    [["proj-9", "proj-10", "proj-100"], ["proj-9", "proj-10", "proj-100"]],
  ])("labels %j are ordered %j, numbers as numbers and case ignored", (labels, order) => {
    const groups = groupByFolder(labels.map((l, i) => chat(String(i), `/w/${l}`)), "en");
    expect(groups.map((g) => g.label)).toEqual(order);
  });
});

describe("row status", () => {
  it.each([
    [["c1"], ["c1"], "needs-you"],
    [[], ["c1"], "working"],
    [[], [], "idle"],
  ])("waiting %j, running %j → %s", (waiting, running, status) =>
    expect(rowStatus("c1", new Set(waiting), new Set(running))).toBe(status));
});

describe("relative time", () => {
  const now = Date.parse("2026-12-14T12:00:00Z");
  const ago = (ms) => new Date(now - ms).toISOString();
  it.each([
    [ago(59_000), "just now"],
    [ago(-5_000), "just now"],
    [ago(60_000), "1m ago"],
    [ago(59 * 60_000 + 59_000), "59m ago"],
    [ago(60 * 60_000), "1h ago"],
    [ago(23 * 3600_000 + 59 * 60_000), "23h ago"],
    [ago(24 * 3600_000), "1d ago"],
    [ago(6 * 86400_000 + 23 * 3600_000), "6d ago"],
    [ago(7 * 86400_000), "Dec 7"],
    ["2026-03-05T10:00:00+02:00", "Mar 5"],
    ["not a time", ""],
    [undefined, ""],
  ])("%j reads %j", (when, text) => expect(relativeTime(when, now, "en-US")).toBe(text));
});

describe("stored preferences", () => {
  it.each([
    ["recent", "recent"],
    ["folder", "folder"],
    ["Recent", "folder"],
    [null, "folder"],
  ])("grouping %j reads %j", (stored, grouping) => expect(readGrouping(stored)).toBe(grouping));
  it.each([
    ['["/a", 3, "/b", null]', ["/a", "/b"]],
    ['{"a": 1}', []],
    ["not json", []],
    [null, []],
  ])("collapsed %j reads %j", (stored, folders) => expect(readCollapsed(stored)).toEqual(folders));
});
