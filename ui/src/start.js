// Start entry: mounts the root layout in the shell's element.
import { mount } from "svelte";
import Root from "./Root.svelte";

export function start(target, base) {
  return mount(Root, { target, props: { base } });
}
