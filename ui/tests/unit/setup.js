// The page's globals in Node: a window that is the global object, and a local storage that can be
// told to fail.
class MemoryStorage {
  constructor() {
    this.items = new Map();
    this.failing = false;
  }
  guard() {
    if (this.failing) throw new Error("storage refused");
  }
  getItem(key) {
    this.guard();
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    this.guard();
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.guard();
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

globalThis.window = globalThis;
Object.defineProperty(globalThis, "localStorage", { value: new MemoryStorage(), configurable: true, writable: true });
