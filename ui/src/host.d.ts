// What the desktop host adds to the page's window: its script-message handler, and the global
// function through which it delivers events.
interface Window {
  webkit?: { messageHandlers?: { quarro?: { postMessage(text: string): Promise<string> } } };
  __quarro_event?: (event: string, payloadText: string) => void;
}
