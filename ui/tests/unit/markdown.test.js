// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { marked } from "marked";
import { CACHE_LIMIT, MAX_NESTING, attachProse, cachedCount, finishedLength, isCached, keptRenders, linkAction, renderMarkdown, streamedProse } from "../../src/lib/markdown.js";
import { planTitle, plainPreview } from "../../src/lib/plain_text.js";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

describe("renderMarkdown sanitises", () => {
  it.each([
    ["an http image loses its source", "![cat](http://example.com/cat.png)", (html) => {
      expect(html).toContain("<img");
      expect(html).not.toContain("src=");
      expect(html).toContain('alt="cat"');
    }],
    ["a data image keeps it", `![dot](${PNG})`, (html) => expect(html).toContain(`src="${PNG}"`)],
    ["a script goes", "hi <script>alert(1)</script>", (html) => expect(html).not.toMatch(/script|alert/)],
    ["an iframe goes", '<iframe src="https://x.test"></iframe>ok', (html) => expect(html).not.toContain("iframe")],
    ["a style goes", "<style>body{display:none}</style>ok", (html) => expect(html).not.toMatch(/style|display/)],
    ["data attributes go", '<span data-x="1" title="k">t</span>', (html) => expect(html).toBe('<p dir="auto"><span title="k">t</span></p>\n')],
    ["the app's own class names go; a code block keeps its language", '<a class="pill primary" href="#x">Allow once</a>\n\n```js\nx\n```',
      (html) => {
        expect(html).toContain('<a href="#x">Allow once</a>');
        expect(html).toContain('<code class="language-js">');
      }],
    ["a reply's fields take no input", '<input type="password"> <input type="text" value="x">', (html) => {
      const inputs = html.match(/<input[^>]*>/g) ?? [];
      expect(inputs).toHaveLength(2);
      for (const input of inputs) expect(input).toMatch(/ disabled=""/);
    }],
    ["a javascript: link loses its href", "[x](javascript:alert(1))", (html) => expect(html).not.toContain("javascript")],
    ["tables sit in a wrapper", "|a|b|\n|-|-|\n|1|2|", (html) => expect(html).toMatch(/^<div class="table-wrap" tabindex="0" role="region" aria-label="Table"><table dir="auto">[\s\S]*<\/table><\/div>/)],
    ["single line breaks are kept", "a\nb", (html) => expect(html).toBe('<p dir="auto">a<br>b</p>\n')],
    ["task lists keep their boxes", "- [x] done", (html) => expect(html).toMatch(/<input[^>]*checked[^>]*type="checkbox"|<input[^>]*type="checkbox"[^>]*checked/)],
    ["empty text is empty", "", (html) => expect(html).toBe("")],
  ])("%s", (_, source, check) => check(renderMarkdown(source)));
});

describe("renderMarkdown survives what it cannot render", () => {
  const count = (html, tag) => html.split(new RegExp(`<${tag}[\\s>]`)).length - 1;
  it.each([
    ["a 3,000-deep quote keeps MAX_NESTING levels and its text", `${"> ".repeat(3000)}deep`, (html) => {
      expect(count(html, "blockquote")).toBe(MAX_NESTING);
      expect(html).toContain("deep");
    }],
    ["so does one written without blanks", `${">".repeat(3000)}deep`, (html) => {
      expect(count(html, "blockquote")).toBe(MAX_NESTING);
      expect(html).toContain("deep");
    }],
    ["a 3,000-deep list keeps MAX_NESTING levels", `${"- ".repeat(3000)}item`, (html) => {
      expect(count(html, "ul")).toBe(MAX_NESTING);
      expect(html).toContain("item");
    }],
    ["quotes and lists count together", `${"> 1. ".repeat(1500)}mixed`, (html) => {
      expect(count(html, "blockquote") + count(html, "ol")).toBe(MAX_NESTING);
    }],
    ["nesting under the limit is left alone", "> > > three\n\n- a\n  - b", (html) => {
      expect(count(html, "blockquote")).toBe(3);
      expect(count(html, "ul")).toBe(2);
    }],
    ["emphasis too deep to render shows the text escaped", `${"*".repeat(6000)}<b>x</b>${"*".repeat(6000)}`, (html) => {
      expect(html.startsWith('<p class="plain">')).toBe(true);
      expect(html).toContain("&lt;b&gt;x&lt;/b&gt;");
      expect(html).not.toContain("<b>");
    }],
  ])("%s", (_, source, check) => {
    check(renderMarkdown(source));
    check(renderMarkdown(source, false));
  });

  it("any failure of the renderer shows that text escaped, line by line, and the next text renders", () => {
    const parse = vi.spyOn(marked, "parse").mockImplementationOnce(() => {
      throw new RangeError("Maximum call stack size exceeded");
    });
    expect(renderMarkdown("**a** <i>\nb", false)).toBe('<p class="plain">**a** &lt;i&gt;<br>b</p>\n');
    expect(renderMarkdown("**a**", false)).toBe('<p dir="auto"><strong>a</strong></p>\n');
    parse.mockRestore();
  });
});

describe("the render cache", () => {
  it("keeps 256 entries, drops the oldest, and the stream bypasses it", () => {
    const first = "cache-first";
    renderMarkdown(first);
    for (let i = 0; i < CACHE_LIMIT - 1; i++) renderMarkdown(`cache-${i}`);
    expect(cachedCount()).toBe(CACHE_LIMIT);
    expect(isCached(first)).toBe(true);
    renderMarkdown("cache-one-more");
    expect(cachedCount()).toBe(CACHE_LIMIT);
    expect(isCached(first)).toBe(false);
    expect(isCached("cache-0")).toBe(true);
    expect(renderMarkdown("streamed **text**", false)).toContain("<strong>text</strong>");
    expect(isCached("streamed **text**")).toBe(false);
    expect(isCached("cache-0")).toBe(true);
  });
});

describe("link rules", () => {
  it.each([
    ["https://example.com/a", true, { action: "open", url: "https://example.com/a" }],
    ["  HTTP://EXAMPLE.COM ", true, { action: "open", url: "HTTP://EXAMPLE.COM" }],
    ["src/main.rs", true, { action: "peek", path: "src/main.rs" }],
    ["src/main.rs", false, { action: "copy", text: "src/main.rs", notice: "Copied “src/main.rs” — that's a path, not a link, so there's nothing to open." }],
    ["#section", true, { action: "copy", text: "#section", notice: "Copied “#section” — that's a path, not a link, so there's nothing to open." }],
    ["ftp://host/file", true, { action: "copy", text: "ftp://host/file", notice: "Copied “ftp://host/file” — that's a path, not a link, so there's nothing to open." }],
    ["mailto:ann@example.com?subject=hi", true, { action: "copy", text: "ann@example.com", notice: "Copied “ann@example.com” — Quarro doesn't open mail links, so here's the address." }],
    ["   ", true, { action: "none" }],
  ])("%s (peek %s)", (href, canPeek, expected) => expect(linkAction(href, canPeek)).toEqual(expected));

  afterEach(() => vi.unstubAllGlobals());

  it("clicks are caught; copies report through the callbacks; copy buttons come and go", async () => {
    const container = document.createElement("div");
    container.innerHTML = renderMarkdown("[mail](mailto:a@b.c) [file](notes.md)\n\n```\ncode\n```");
    document.body.append(container);
    const written = [];
    vi.stubGlobal("navigator", { clipboard: { writeText: async (t) => void written.push(t) } });
    const notices = [];
    const peeks = [];
    const handle = attachProse(container, { onNotice: (t) => notices.push(t), onPeek: (p) => peeks.push(p) });
    expect(container.querySelectorAll(".code-copy-btn")).toHaveLength(1);
    const outside = vi.fn();
    document.body.addEventListener("click", outside);
    container.querySelector('a[href="notes.md"]').click();
    container.querySelector('a[href^="mailto"]').click();
    await Promise.resolve();
    expect(outside).not.toHaveBeenCalled();
    expect(peeks).toEqual(["notes.md"]);
    expect(written).toEqual(["a@b.c"]);
    expect(notices).toEqual(["Copied “a@b.c” — Quarro doesn't open mail links, so here's the address."]);

    vi.stubGlobal("navigator", {});
    container.querySelector('a[href^="mailto"]').click();
    expect(notices.at(-1)).toBe("Could not copy “a@b.c” — this window has no clipboard access.");
    handle.destroy();
    expect(container.querySelectorAll(".code-copy-btn")).toHaveLength(0);
  });
});

describe("plainPreview", () => {
  it.each([
    ["# Title\n\nSome **bold** and `code`.", "Title Some bold and code."],
    ["see [the docs](http://x) and ![a cat](c.png)", "see the docs and a cat"],
    ["before\n```js\nlet x;\n```\nafter", "before after"],
    ["unclosed ```\ncode", "unclosed"],
    ["| a | b |\n|---|:-:|\n| 1 | 2 |", "a b 1 2"],
    ["> quoted\n- item\n  1. first\n2) second", "quoted item first second"],
    ["an _emphasised run_ here, (_x_) but snake_case_name stays", "an emphasised run here, (x) but snake_case_name stays"],
    ["~~gone~~", "gone"],
  ])("%j", (source, expected) => expect(plainPreview(source)).toBe(expected));

  it("cuts at a late space, else at the limit", () => {
    expect(plainPreview("aaaa bbbb cccc dddd", 12)).toBe("aaaa bbbb…");
    expect(plainPreview("aaaaaaaaaaaaaaaaaaaa", 10)).toBe("aaaaaaaaaa…");
    expect(plainPreview("a bbbbbbbbbbbbbbbbbbbbb", 10)).toBe("a bbbbbbbb…");
  });
});

describe("planTitle", () => {
  it.each([
    ["\n\n## Fix the parser\nsteps", "Fix the parser"],
    ["**Make it fast**", "Make it fast"],
    ["`run tests`", "run tests"],
    ["- first step", "first step"],
    ["> quoted idea", "quoted idea"],
    ["   \n  ", "the plan"],
    ["#", "the plan"],
    ["word ".repeat(20), `${"word ".repeat(14)}wo…`],
  ])("%j", (source, expected) => expect(planTitle(source)).toBe(expected));
});

describe("streamed Markdown", () => {
  it.each([
    ["one open paragraph", "Let me run", 0],
    ["a paragraph that another follows", "First.\n\nSecond", "First.\n\n".length],
    ["trailing blank lines keep the last block open", "First.\n\nSecond\n\n", "First.\n\n".length],
    ["an unclosed fence stays one block", "Intro\n\n```\ncode\n\nmore code", "Intro\n\n".length],
    ["a loose list stays one block", "- a\n\n- b", 0],
    ["a line break pair counts as written", "First.\r\n\r\nSecond", "First.\r\n\r\n".length],
  ])("%s", (_, text, finished) => expect(finishedLength(text)).toBe(finished));

  it("shows the same HTML as rendering the whole text, step by step and at once", () => {
    const text = "# Plan\n\nFirst **bold**\nline.\n\n- one\n- two\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nDone.";
    const stepped = document.createElement("div");
    const view = streamedProse(stepped);
    for (let end = 1; end <= text.length; end += 7) view.update(text.slice(0, end));
    view.update(text);
    expect(stepped.innerHTML.replace(/\n/g, "")).toBe(renderMarkdown(text, false).replace(/\n/g, ""));
  });

  it("parses each finished block once: the text parsed grows with the reply, not its square", () => {
    const parse = vi.spyOn(marked, "parse");
    const view = streamedProse(document.createElement("div"));
    let text = "";
    for (let i = 0; i < 60; i++) view.update((text += `Paragraph ${i}.\n\n`));
    const parsed = parse.mock.calls.map(([source]) => String(source));
    parse.mockRestore();
    expect(parsed.filter((source) => source.includes("Paragraph 0.")).length).toBeLessThanOrEqual(2);
    expect(parsed.reduce((sum, source) => sum + source.length, 0)).toBeLessThan(3 * text.length);
  }, 60_000);

  it("starts afresh when the text does not continue what is shown", () => {
    const box = document.createElement("div");
    const view = streamedProse(box);
    view.update("Old one.\n\nOld two");
    view.update("New");
    expect(box.textContent.trim()).toBe("New");
    view.update("");
    expect(box.innerHTML).toBe("");
  });

  it("keeps a view's renders past the shared cache, within its own limit", () => {
    const kept = keptRenders();
    for (let i = 0; i < CACHE_LIMIT + 10; i++) kept.render(`kept ${i}`);
    expect(kept.size).toBe(CACHE_LIMIT + 10);
    const parse = vi.spyOn(marked, "parse");
    expect(kept.render("kept 0")).toBe('<p dir="auto">kept 0</p>\n');
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    const small = keptRenders(60);
    small.render("first");
    small.render("second");
    small.render("third");
    expect(small.size).toBe(2);
    expect(small.render("third")).toBe('<p dir="auto">third</p>\n');
  }, 60_000);
});
