// A person's answers to an agent's questions, and the replies and summary made of them.

export const blankAnswer = () => ({ chosen: [], other: "", otherChosen: false });

export const isAnswered = (answer) => (answer.otherChosen ? answer.other.trim() !== "" : answer.chosen.length > 0);

export const allAnswered = (questions, answers) =>
  questions.length > 0 && questions.every((_, i) => isAnswered(answers[i] ?? blankAnswer()));

export function buildReplies(questions, answers) {
  return questions.map((question, i) => {
    const answer = answers[i] ?? blankAnswer();
    const own = answer.otherChosen ? answer.other.trim() : "";
    return { question: question.question, chosen: own ? [] : answer.chosen, other: own || null, notes: null };
  });
}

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
