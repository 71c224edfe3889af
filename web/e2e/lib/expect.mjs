// Small waiting checks for scenarios: pages change in their own time, so every check
// polls until it holds or its deadline passes, then fails with what it last saw.
export const TIMEOUT = Number(process.env.KAVO_E2E_TIMEOUT_MS || 15000);

export class CheckFailed extends Error {}

// Polls `probe` until it returns a truthy value (answered) or the deadline passes.
export async function eventually(probe, { timeout = TIMEOUT, interval = 50, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new CheckFailed(`${message} did not hold within ${timeout} ms (last: ${seen})`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

const describe = (locator) => locator.toString();

export async function visible(locator, { timeout = TIMEOUT } = {}) {
  try {
    await locator.first().waitFor({ state: "visible", timeout });
  } catch {
    throw new CheckFailed(`not visible within ${timeout} ms: ${describe(locator)}`);
  }
  return locator;
}

export async function hidden(locator, { timeout = TIMEOUT } = {}) {
  try {
    await locator.first().waitFor({ state: "hidden", timeout });
  } catch {
    throw new CheckFailed(`still visible after ${timeout} ms: ${describe(locator)}`);
  }
}

const matches = (text, want) => (want instanceof RegExp ? want.test(text) : text.includes(want));

// The element's visible text contains `want` (a text or a RegExp).
export async function hasText(locator, want, { timeout = TIMEOUT } = {}) {
  let last = "";
  try {
    await eventually(async () => matches((last = await locator.first().innerText({ timeout: 500 })), want), { timeout });
  } catch {
    throw new CheckFailed(`${describe(locator)} did not show ${want} within ${timeout} ms (it showed ${JSON.stringify(last)})`);
  }
}

// Some text on the page (anywhere) equal to or containing `want`.
export async function seeText(page, want, options) {
  return visible(page.getByText(want, { exact: false }), options);
}

export function check(condition, message) {
  if (!condition) throw new CheckFailed(message);
}

export function equal(actual, expected, message = "values differ") {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new CheckFailed(`${message}: got ${a}, want ${e}`);
}

export { expectAccessible, LOOKS, ALL_APPEARANCES } from "./accessibility.mjs";
