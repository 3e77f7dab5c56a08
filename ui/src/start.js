// Start entry: mounts the root layout in the shell's element.
import { mount } from "svelte";
import Root from "./Root.svelte";

/** @param {Element} target @param {string} base the folder the shell serves the app under */
export function start(target, base) {
  return mount(Root, { target, props: { base } });
}
