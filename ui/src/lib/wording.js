// The names of the machine's own things that sentences use, kept alike with the core's wording table so
// every page and every core message says them the same way.
export const THIS_COMPUTER = "this computer";
export const OPERATING_SYSTEM = "Linux";
export const KEYRING = "keyring";
// The Secret Service's own prompt asks the person to unlock the keyring.
export const KEYRING_ALLOW = "Unlock";
export const YOUR_COMPUTER = "your computer";
export const A_NEW_COMPUTER = "a new computer";
