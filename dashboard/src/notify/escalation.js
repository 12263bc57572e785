// Escalation policies as the editor handles them: step lists and the
// checks before a save.

export const STEP_GAP_MINUTES = 15;

// The steps with one more at the end: the last step's minutes plus 15, or
// 15 for the first.
export function addStep(steps) {
  const last = steps[steps.length - 1];
  const after = last ? (Number(last.after_minutes) || 0) + STEP_GAP_MINUTES : STEP_GAP_MINUTES;
  return [...steps, { after_minutes: after, channel_ids: [] }];
}

// The steps with step `i` swapped with its neighbour (`by` -1 or 1).
export function moveStep(steps, i, by) {
  const j = i + by;
  if (j < 0 || j >= steps.length) return steps;
  const next = [...steps];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

// Minutes as typed: a whole number, never below 0.
export function minutesValue(text) {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// What is wrong with the policy, or '' when it can be saved.
export function policyError(name, steps) {
  if (!String(name).trim()) return 'Name is required.';
  if (steps.length === 0) return 'Add at least one step.';
  if (steps.some((s) => !Array.isArray(s.channel_ids) || s.channel_ids.length === 0)) return 'Each step needs at least one channel.';
  return '';
}

export function policySummary(policy) {
  const steps = Array.isArray(policy.steps) ? policy.steps : [];
  let text = `${steps.length} ${steps.length === 1 ? 'step' : 'steps'}`;
  if (steps.length) text += ` · escalates over ${steps[steps.length - 1].after_minutes} min`;
  return text;
}
