// A person's answers to an agent's questions, and the replies and summary made of them.

/**
 * @typedef {{ chosen: string[], other: string, otherChosen: boolean }} Answer
 * @typedef {{ question: string }} Question
 * @typedef {{ question: string, chosen: string[] | null, other: string | null, notes: string | null }} Reply
 */

/** @returns {Answer} */
export const blankAnswer = () => ({ chosen: [], other: "", otherChosen: false });

/** @param {Answer} answer */
export const isAnswered = (answer) => (answer.otherChosen ? answer.other.trim() !== "" : answer.chosen.length > 0);

/** @param {Question[]} questions @param {(Answer | undefined)[]} answers */
export const allAnswered = (questions, answers) =>
  questions.length > 0 && questions.every((_, i) => isAnswered(answers[i] ?? blankAnswer()));

/** @param {Question[]} questions @param {(Answer | undefined)[]} answers @returns {Reply[]} */
export function buildReplies(questions, answers) {
  return questions.map((question, i) => {
    const answer = answers[i] ?? blankAnswer();
    const own = answer.otherChosen ? answer.other.trim() : "";
    return { question: question.question, chosen: own ? [] : answer.chosen, other: own || null, notes: null };
  });
}

/** @param {Reply[]} replies */
export function answerSummary(replies) {
  const lines = [];
  for (const reply of replies) {
    const text = (reply.other ?? "").trim() || (reply.chosen ?? []).join(", ");
    if (!text) continue;
    const notes = (reply.notes ?? "").trim();
    lines.push(`${reply.question} — ${text}${notes ? ` (${notes})` : ""}`);
  }
  return lines.join("\n");
}
