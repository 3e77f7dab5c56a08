// The file viewer's paths: which files are Markdown, where a link inside one leads, and the folder line.

/** @param {string} path */
export const isMarkdownPath = (path) => /\.(md|markdown|mdx)$/i.test(path);

/** The path without its last segment, or empty. @param {string} path */
export function peekFolder(path) {
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? "/" : "";
}

/** A link inside a peeked file: "/" and "~" paths as written, any other joined to the file's folder. @param {string} link @param {string} filePath */
export function peekLinkPath(link, filePath) {
  if (link.startsWith("/") || link.startsWith("~")) return link;
  const folder = peekFolder(filePath);
  return folder ? `${folder.replace(/\/$/, "")}/${link}` : link;
}

/** A folder of more than three segments as "…/" and its last three. @param {string} folder */
export function shortFolder(folder) {
  const segments = folder.split("/").filter(Boolean);
  return segments.length > 3 ? `…/${segments.slice(-3).join("/")}` : folder;
}
