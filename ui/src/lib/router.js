// The two routes of the app; anything else is a 404 shown by the error page.

export const routes = {
  "/": () => import("../routes/Chat.svelte"),
  "/settings": () => import("../routes/Settings.svelte"),
};

// The route of a location path under `base`, without its trailing slash ("/" for the root).
export function routeOf(pathname, base) {
  let path = pathname.startsWith(base) ? pathname.slice(base.length) : pathname;
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  return path === "" ? "/" : path;
}
