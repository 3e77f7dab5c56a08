// The gates of the chat page: the approval and the question that wait on the person and what became
// of them, the second model's review of a plan, and the plans proposed in the conversation.
import * as core from "../commands.js";
import { QUESTION_NOTES, approvalActions, askedWhen, isPlanRequest, parkedRequest, reviewSteps, wantsReview } from "../gates.js";
import { planSequence, plansFrom, wrapStep } from "../plans.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { paneState } from "./panes.svelte.js";

/** @typedef {{ request: any, phase: string }} Gate */

export class Gates {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  #approval = $state.raw(/** @type {Gate | null} */ (null));
  #stopCause = $state(/** @type {"you" | "error"} */ ("you"));
  #approvalError = $state(/** @type {string | null} */ (null));
  #progress = $state.raw(/** @type {Record<string, import("../gates.js").Progress>} */ ({}));
  // The files not undone when the approval was answered, then the ones its actions changed: the
  // card's review offer follows these as files are undone.
  #changedAtApproval = /** @type {Set<string> | null} */ (null);
  #changedByApproval = /** @type {Set<string> | null} */ (null);
  #changedFiles = $state(/** @type {number | null} */ (null));
  #review = $state.raw(/** @type {import("../gates.js").Review | null} */ (null));
  #reviewModel = $state(/** @type {string | null} */ (null));
  #answeringApproval = $state(false);
  approvalPaneShown = $state(false);
  #question = $state.raw(/** @type {Gate | null} */ (null));
  #questionSent = $state.raw(/** @type {import("../answers.js").Reply[] | null} */ (null));
  #questionNote = $state("");
  #answeringQuestion = $state(false);
  questionPaneShown = $state(false);
  // Plans proposed in this conversation, the revision shown, and the full-width sheet
  plans = $derived.by(() => plansFrom(this.#chat.conversation.rows));
  planEntries = $derived(planSequence(this.plans));
  chosenRevision = $state(/** @type {string | null} */ (null));
  planSheetOpen = $state(false);

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  get approval() {
    return this.#approval;
  }
  get stopCause() {
    return this.#stopCause;
  }
  get approvalError() {
    return this.#approvalError;
  }
  get progress() {
    return this.#progress;
  }
  get changedFiles() {
    return this.#changedFiles;
  }
  get review() {
    return this.#review;
  }
  get reviewModel() {
    return this.#reviewModel;
  }
  get answeringApproval() {
    return this.#answeringApproval;
  }
  get question() {
    return this.#question;
  }
  get questionSent() {
    return this.#questionSent;
  }
  get questionNote() {
    return this.#questionNote;
  }
  get answeringQuestion() {
    return this.#answeringQuestion;
  }

  /** @param {import("../gates.js").ApprovalRequest} request */
  approvalArrived(request) {
    this.#approval = { request, phase: "waiting" };
    this.#resetApproval();
    this.approvalPaneShown = true;
    this.askReview();
    if (isPlanRequest(request)) {
      this.chosenRevision = null;
      paneState.show("plan");
    }
  }

  #resetApproval() {
    this.#stopCause = "you";
    this.#approvalError = null;
    this.#progress = {};
    this.#changedAtApproval = null;
    this.#changedByApproval = null;
    this.#changedFiles = null;
    this.#answeringApproval = false;
  }

  /**
   * The session ends while the approval waits: nothing of it stays to answer, and the agent hears a
   * deny once `ended` (the session's stop) has answered. A deny that reached the turn before its stop
   * would let it carry on to ask the model again.
   * @param {Promise<unknown>} ended
   */
  denyOnTheWayOut(ended) {
    if (this.#approval?.phase !== "waiting") return;
    const id = this.#approval.request.id;
    ended.finally(() => core.answerApproval(id, "deny").catch(() => {}));
    this.#dropApproval();
  }

  #dropApproval() {
    this.#approval = null;
    this.#review = null;
    this.#resetApproval();
    this.approvalPaneShown = false;
  }

  /** Dismiss, a send after the approval settled, another conversation or a new chat. */
  clearGates() {
    this.#dropApproval();
    this.#question = null;
    this.#questionSent = null;
    this.#questionNote = "";
    this.#answeringQuestion = false;
    this.questionPaneShown = false;
  }

  /** @param {"allow" | "allow_always" | "deny"} answer */
  async answerApproval(answer) {
    const gate = this.#approval;
    if (!gate || gate.phase !== "waiting" || this.#answeringApproval) return;
    this.approvalPaneShown = false;
    this.#answeringApproval = true;
    try {
      const waited = await core.answerApproval(gate.request.id, answer);
      if (this.#approval?.request !== gate.request) return;
      if (waited !== true || answer === "deny") this.#approval = { request: gate.request, phase: "denied" };
      else {
        this.#changedAtApproval = new Set(this.#chat.files.stillChanged(null));
        this.#approval = { request: gate.request, phase: "running" };
        const actions = approvalActions(gate.request);
        if (actions.length === 1) this.#progress = { [actions[0].id]: { state: "running" } };
      }
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.approvalNotPassed, error);
    } finally {
      this.#answeringApproval = false;
    }
  }

  /** A tool call or result of an allowed action. @param {string} id @param {import("../gates.js").Progress} step */
  moveProgress(id, step) {
    const gate = this.#approval;
    if (gate?.phase !== "running") return;
    const actions = approvalActions(gate.request);
    if (!actions.some((a) => a.id === id)) return;
    this.#progress = { ...this.#progress, [id]: step };
    if (actions.every((a) => ["done", "failed"].includes(this.#progress[a.id]?.state ?? ""))) this.finishApproval();
  }

  /** The approval settles in `phase`; an action still running counts as done. @param {string} phase */
  #settleApproval(phase) {
    const gate = /** @type {Gate} */ (this.#approval);
    /** @type {Record<string, import("../gates.js").Progress>} */
    const progress = { ...this.#progress };
    for (const [id, step] of Object.entries(progress)) if (step.state === "running") progress[id] = { ...step, state: "done" };
    this.#progress = progress;
    this.#approval = { request: gate.request, phase };
    return gate;
  }

  /** The allowed actions are over: the card counts the files they changed. */
  async finishApproval() {
    if (!this.#approval) return;
    const gate = this.#settleApproval("done");
    const before = this.#changedAtApproval;
    const count = await this.#chat.files.refreshChanges();
    if (this.#approval?.request !== gate.request || before == null || count == null) return;
    this.#changedByApproval = new Set(this.#chat.files.stillChanged(null).filter((path) => !before.has(path)));
    this.#changedFiles = this.#changedByApproval.size;
  }

  /** The turn ended under a running approval. @param {"you" | "error"} cause @param {string | null} message */
  stopApproval(cause, message) {
    if (!this.#approval) return;
    this.#settleApproval("stopped");
    this.#stopCause = cause;
    this.#approvalError = message;
    this.#chat.files.refreshChanges();
  }

  /** The changes list was read again: the finished card's review offer follows the files undone since. */
  changesRead() {
    if (!this.#changedByApproval) return;
    this.#changedFiles = this.#chat.files.stillChanged(this.#changedByApproval).length;
    // A finished card with nothing left to review has said all it had once the turn is over.
    if (this.#changedFiles === 0 && !this.#chat.turn.busy && this.#approval?.phase === "done") this.#dropApproval();
  }

  /** The revision shown in the plan pane and sheet: the chosen one, else the latest. */
  get planIndex() {
    const chosen = this.planEntries.findIndex((e) => e.revision.id === this.chosenRevision);
    return chosen >= 0 ? chosen : this.planEntries.length - 1;
  }
  /** @param {number} step */
  stepPlan(step) {
    const entries = this.planEntries;
    if (entries.length > 0) this.chosenRevision = entries[wrapStep(entries.length, this.planIndex, step)].revision.id;
  }
  /** The phase of a plan approval, or null when the approval is not for a plan. */
  get planApproval() {
    return this.#approval && isPlanRequest(this.#approval.request) ? this.#approval.phase : null;
  }
  /** The plan pane, not the side pane, answers a waiting plan approval once a plan is there to read. */
  get planAnswersApproval() {
    return this.planApproval === "waiting" && this.plans.length > 0;
  }

  /** Asks the second model about a request that wants it; a late or failed answer gives none. */
  async askReview() {
    const request = this.#approval?.request;
    if (!request || !wantsReview(request)) {
      this.#review = null;
      return;
    }
    let review = null;
    try {
      review = await core.reviewPlan(this.#chat.session.sessionFolder ?? "", reviewSteps(request), this.#chat.session.sessionModel ?? this.#chat.choices.model);
    } catch {
      review = null;
    }
    if (this.#approval?.request !== request) return;
    this.#review = review ?? null;
    if (review?.model) this.#reviewModel = review.model;
  }

  /** @param {string} model */
  async chooseReviewModel(model) {
    const before = this.#reviewModel;
    this.#reviewModel = model;
    try {
      const watcher = await core.getWatcher();
      await core.setWatcher(true, model, watcher?.min_risk ?? null);
    } catch (error) {
      this.#reviewModel = before;
      this.#chat.notes.errorNote = withReason(TEXTS.notSaved, error);
      return;
    }
    this.#chat.choices.watcherModel = model;
    await this.askReview();
  }

  async stopDoubleChecking() {
    try {
      const watcher = await core.getWatcher();
      await core.setWatcher(false, watcher?.model ?? null, watcher?.min_risk ?? null);
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.notSaved, error);
      return;
    }
    this.#review = null;
    this.#chat.notes.showNotice(TEXTS.checkingOff);
  }

  /** A question the core kept for this conversation while nobody watched it. @param {string} id */
  async lookForParkedQuestion(id) {
    let pending;
    try {
      pending = await core.getPendingQuestion(id);
    } catch {
      return;
    }
    const request = parkedRequest(pending);
    if (!request || this.#chat.conversation.current?.id !== id) return;
    this.#question = { request, phase: "parked" };
    this.questionPaneShown = true;
    this.#answeringQuestion = false;
    this.#questionSent = null;
    this.#questionNote = QUESTION_NOTES.parked(askedWhen(pending.asked_at, Date.now()));
  }

  /** The turn ended while the question waited: it can no longer be answered here. */
  expireQuestion() {
    if (this.#question?.phase !== "waiting") return;
    this.#question = { request: this.#question.request, phase: "unanswered" };
    this.#questionSent = null;
    this.#answeringQuestion = false;
    this.#questionNote = QUESTION_NOTES.expired;
  }

  /** The person sent text while the question waited: it is declined, and answers whether one waited. */
  declineQuestion() {
    const question = this.#question;
    if (!question) return false;
    this.#question = { request: question.request, phase: "declined" };
    this.#questionSent = null;
    this.#questionNote = "";
    core.answerQuestion(question.request.id, { outcome: "declined" }).catch(() => {});
    return true;
  }

  /** @param {import("../gates.js").QuestionRequest} request */
  questionArrived(request) {
    this.#question = { request, phase: "waiting" };
    this.questionPaneShown = true;
    this.#questionSent = null;
    this.#questionNote = "";
    this.#answeringQuestion = false;
  }

  /** The question pane's send while the question waits. @param {import("../answers.js").Reply[]} replies */
  async sendAnswers(replies) {
    const gate = this.#question;
    if (!gate || gate.phase !== "waiting" || this.#answeringQuestion) return;
    this.#answeringQuestion = true;
    let outcome;
    try {
      outcome = (await core.answerQuestion(gate.request.id, { outcome: "answered", replies })) === true ? "sent" : "late";
    } catch {
      outcome = "failed";
    }
    this.#answeringQuestion = false;
    if (this.#question?.request !== gate.request) return;
    if (outcome === "sent") {
      this.#questionSent = replies;
      this.#question = { request: gate.request, phase: "answered" };
      this.questionPaneShown = false;
      return;
    }
    this.#question = { request: gate.request, phase: "unanswered" };
    this.#questionSent = null;
    this.#questionNote = outcome === "late" ? QUESTION_NOTES.timedOut : QUESTION_NOTES.undelivered;
    this.#chat.composer.answersIntoComposer(replies);
  }

  /** The parked or expired question's picks go into the composer, unsent. @param {import("../answers.js").Reply[]} replies */
  salvageAnswers(replies) {
    this.#chat.composer.answersIntoComposer(replies);
    this.questionPaneShown = false;
    queueMicrotask(() => this.#chat.composer.focusComposer());
  }
}
