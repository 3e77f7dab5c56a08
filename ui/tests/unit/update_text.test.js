import { describe, expect, it } from "vitest";
import { busyDescription, busyWarning, progressFollower } from "../../src/lib/update_text.js";

describe("what an update would interrupt", () => {
  it.each([
    [{ streaming: false, runs: 0 }, 0, null],
    [{ streaming: true, runs: 0 }, 0, "a reply that is still coming in"],
    [{ streaming: false, runs: 0 }, 1, "a chat still working in the background"],
    [{ streaming: false, runs: 0 }, 2, "2 chats still working in the background"],
    [{ streaming: true, runs: 1 }, 3, "a reply that is still coming in and 3 chats still working in the background"],
  ])("%j with %d background runs", (liveWork, runs, text) => expect(busyDescription(liveWork, runs)).toBe(text));

  it.each([
    [{ streaming: false, runs: 0 }, "it"],
    [{ streaming: false, runs: 1 }, "that"],
    [{ streaming: true, runs: 0 }, "that"],
  ])("%j says %s", (liveWork, pronoun) =>
    expect(busyWarning(liveWork, "2 chats still working in the background")).toBe(
      ` You have 2 chats still working in the background. Restarting ends ${pronoun} where it stands — it does not resume afterwards. Your saved chats are safe.`,
    ),
  );
});

describe("installation progress", () => {
  const follow = (events) => {
    const shown = [];
    const next = progressFollower((text) => shown.push(text));
    events.forEach(next);
    return shown;
  };

  it.each([
    [
      "with a total",
      [{ event: "Started", data: { contentLength: 200 } }, { event: "Progress", data: { chunkLength: 50 } }, { event: "Progress", data: { chunkLength: 101 } }, { event: "Finished" }],
      ["Downloading…", "Downloading… 25%", "Downloading… 76%", "Installing…"],
    ],
    [
      "without a total",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 50 } }, { event: "Finished" }],
      ["Downloading…", "Downloading…", "Installing…"],
    ],
    ["with a null total", [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 9 } }], ["Downloading…", "Downloading…"]],
  ])("%s", (_, events, texts) => expect(follow(events)).toEqual(texts));
});
