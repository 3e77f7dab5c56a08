// The two routes of the app, navigated inside one page document so that background runs and the
// layout live on; anything else is a 404 shown by the error page.

/** @type {Record<string, () => Promise<{ default: import("svelte").Component<any> }>>} */
export const routes = {
  "/": () => import("../routes/Chat.svelte"),
  "/settings": () => import("../routes/Settings.svelte"),
};

/**
 * The route of a location path under `base`, without its trailing slash ("/" for the root).
 * @param {string} pathname
 * @param {string} base
 */
export function routeOf(pathname, base) {
  let path = pathname.startsWith(base) ? pathname.slice(base.length) : pathname;
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  return path === "" ? "/" : path;
}

/** @type {Set<() => void>} */
const navigationListeners = new Set();

/** @param {() => void} callback @returns {() => void} the function that stops listening */
export function onNavigate(callback) {
  navigationListeners.add(callback);
  return () => void navigationListeners.delete(callback);
}

/**
 * Moves to one of the routes without reloading; the address keeps the shell's folder form.
 * @param {string} route
 * @param {string} [base]
 */
export function navigate(route, base = "") {
  const address = route === "/" ? `${base}/` : `${base}${route}/${location.search}`;
  history.pushState(null, "", route === "/" ? address + location.search : address);
  for (const callback of navigationListeners) callback();
}

/**
 * An in-app link click becomes a navigation; other links behave as links.
 * @param {Document | HTMLElement} root
 * @param {string} [base]
 * @returns {() => void} the function that stops intercepting
 */
export function interceptLinks(root, base = "") {
  /** @param {Event} e */
  const onClick = (e) => {
    const event = /** @type {MouseEvent} */ (e);
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = new URL(link.getAttribute("href") ?? "", location.href);
    if (url.origin !== location.origin) return;
    const route = routeOf(url.pathname, base);
    if (!(route in routes)) return;
    event.preventDefault();
    navigate(route, base);
  };
  root.addEventListener("click", onClick);
  return () => root.removeEventListener("click", onClick);
}
