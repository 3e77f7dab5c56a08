// The words this port uses where the design names another desktop's things (as the core's wording table).
export const THIS_COMPUTER = "this computer";
export const OPERATING_SYSTEM = "Linux";
export const KEYRING = "keyring";
// The Secret Service's own prompt asks the person to unlock the keyring.
export const KEYRING_ALLOW = "Unlock";
