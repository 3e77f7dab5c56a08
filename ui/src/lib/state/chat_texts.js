// What the chat page says when something goes wrong or changes under the person.
export const TEXTS = Object.freeze({
  modelsUnreadable: "Quarro could not read your list of models. Open Settings to check them.",
  deaf: "Quarro cannot hear back from the agent, so nothing it does will appear here. Restart quarro.",
  chatsUnreadable: "Quarro could not read your saved chats. Restart quarro — nothing has been deleted.",
  noSession: "Quarro could not start the agent. Check the runner and model beside the message box, then try again.",
  notSaved: "Quarro could not save that choice.",
  folderFailed: "That folder could not be chosen. Try picking it again.",
  noChat: "Quarro could not start this chat. Check the runner and model beside the message box, then try again.",
  noFolder: "Quarro is not working in a folder yet. Choose one with the folder button beside the message box.",
  notHandedOver: "Quarro could not hand your message to the agent, so nothing was sent. Try again.",
  replyNotSaved: "Quarro could not save that reply, so it may be missing when you come back.",
  failureNotSaved: "Quarro could not record what went wrong with that reply. ",
  stopNotSaved: "Quarro could not save the part it had written before you stopped it. ",
  imagesBack:
    "Quarro could not store this message, so its images did not reach the agent. They are back beside the message box — send them again.",
  imageNotAttached: "That image could not be attached.",
  fileNotChosen: "That file could not be chosen. Try picking it again.",
  notFinished: "The turn failed before this agent finished.",
  approvalNotPassed: "Quarro could not pass your answer back to the agent. It is still waiting — answer it again.",
  checkingOff: "Double-checking is off. Turn it back on in Settings.",
  changesUnreadable: "Quarro could not read the list of changes. Close this panel and open it again.",
  stoppedAgent: "Stopped before this agent finished.",
});
