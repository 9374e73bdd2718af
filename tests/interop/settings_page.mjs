// Drives the settings page of a running `vesk daemon` in headless Chromium through
// playwright-core, with the keyboard wherever a user could: load with the token, walk every pane
// (a screenshot of each), record a hotkey, move the backend to an installed app and back to the
// API service with a new model, read the history, and meet the error states (a pasted key, a
// wrong token, no token). Run by settings_test.cc, which checks the daemon's side afterwards.
//
//   node settings_page.mjs <page url> <token> <config.json path> <screenshot folder> <question>
//
// Prints one line per finished step; exits 1 with the failure on the first one that fails.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";

const [pageURL, token, configPath, shots, question] = process.argv.slice(2);
const PANES = ["general", "ai", "skills", "memory", "computer", "privacy", "history"];

function check(ok, what) {
  if (!ok) throw new Error(what);
}
const step = (name) => console.log("ok " + name);

async function saved(page, action) {
  const answer = page.waitForResponse(
    (r) => r.url().endsWith("/settings/api/config") && r.request().method() === "PUT");
  await action();
  const r = await answer;
  check(r.status() === 200, "save answered " + r.status() + ": " + (await r.text()));
  await page.locator("#saved.show", { hasText: "✓ Saved" }).waitFor({ timeout: 5000 });
  return r.json();
}

// The pane that is shown, read from the page.
const shownPane = (page) =>
  page.evaluate(() => [...document.querySelectorAll("section[role=tabpanel]")]
    .filter((s) => !s.hidden).map((s) => s.id.replace("pane-", ""))[0]);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox"],
});
try {
  fs.mkdirSync(shots, { recursive: true });
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(e.message));

  // Load with the token: the fragment goes, the token stays for the session.
  await page.goto(pageURL + "#token=" + token + "&pane=general");
  await page.locator("#hotkey").filter({ hasText: "+" }).waitFor({ timeout: 10000 });
  check(!page.url().includes("#"), "the fragment is still in the address: " + page.url());
  check(await page.evaluate(() => sessionStorage.getItem("vesk-token")) === token,
        "the token is not kept in session storage");
  step("load");

  // Every pane by keyboard: Tab reaches the selected sidebar entry, arrows move between panes.
  await page.keyboard.press("Tab");
  check(await page.evaluate(() => document.activeElement.id) === "tab-general",
        "Tab does not reach the sidebar first");
  for (let i = 0; i < PANES.length; i++) {
    if (i > 0) await page.keyboard.press("ArrowDown");
    check(await shownPane(page) === PANES[i], "arrow keys did not show " + PANES[i]);
    await page.waitForTimeout(150);  // lists of the pane fill in
    await page.screenshot({ path: path.join(shots, `pane-${i + 1}-${PANES[i]}.png`), fullPage: true });
  }
  step("panes");

  // The hotkey recorder, by keyboard.
  await page.keyboard.press("Home");
  check(await shownPane(page) === "general", "Home does not go to General");
  await page.focus("#hotkey");
  await page.keyboard.press("Enter");
  await page.keyboard.press("j");
  await page.locator("#hk-msg", { hasText: "Use at least one modifier (Ctrl, Alt, Shift)." }).waitFor();
  // A key without a plain name (no physical key code, as from an input method).
  await page.locator("#hotkey").dispatchEvent("keydown", { key: "é", code: "", ctrlKey: true });
  await page.locator("#hk-msg", { hasText: "That key can't be a shortcut." }).waitFor();
  await page.keyboard.press("Escape");
  check((await page.textContent("#hotkey")).includes("+"), "Escape did not cancel recording");
  // Space ends the recording without starting another one as it is released.
  const space = await saved(page, async () => {
    await page.focus("#hotkey");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Shift+Space");
  });
  check(space.config.hotkey === "Ctrl+Shift+Space", "hotkey saved as " + space.config.hotkey);
  await page.waitForTimeout(100);
  check((await page.textContent("#hotkey")) === "Ctrl+Shift+Space", "Space started a new recording");
  const hk = await saved(page, async () => {
    await page.focus("#hotkey");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Alt+KeyJ");
  });
  check(hk.config.hotkey === "Ctrl+Alt+J", "hotkey saved as " + hk.config.hotkey);
  check((await page.textContent("#hotkey")) === "Ctrl+Alt+J", "the field does not show the hotkey");
  step("hotkey");

  // AI: an installed app, then back to the API service with another model.
  await page.click("#tab-ai");
  await page.locator("#apps input").first().waitFor({ state: "attached", timeout: 10000 });
  const app = await saved(page, async () => {
    await page.focus("input[name=mode][value=app]");
    await page.keyboard.press("Space");
  });
  check(app.config.agent.backend === "claude", "app mode saved backend " + app.config.agent.backend);
  check(app.status.backend === "claude", "the daemon answers with " + app.status.backend);
  await page.locator("#ai-now", { hasText: "Claude Code" }).waitFor();
  const llm = await saved(page, async () => {
    await page.focus("input[name=mode][value=llm]");
    await page.keyboard.press("Space");
  });
  check(llm.status.backend === "llm", "the daemon answers with " + llm.status.backend);
  const model = await saved(page, async () => {
    await page.focus("#model");
    await page.keyboard.press("Control+A");
    await page.keyboard.type("model-b");
    await page.keyboard.press("Tab");
  });
  check(model.config.agent.model === "model-b", "model saved as " + model.config.agent.model);
  await page.screenshot({ path: path.join(shots, "ai-saved.png"), fullPage: true });
  step("backend and model");

  // A key pasted where the variable's name belongs: the page shows why, the file stays.
  const before = fs.readFileSync(configPath);
  await page.evaluate(() => { document.querySelector("details").open = true; });
  const refused = page.waitForResponse((r) => r.url().endsWith("/settings/api/config") &&
                                              r.request().method() === "PUT");
  await page.focus("#key_env");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("sk-or-v1-0123456789abcdef0123456789abcdef0123");
  await page.keyboard.press("Tab");
  check((await refused).status() === 400, "a pasted key was not refused");
  await page.locator("#banner", { hasText: "key_env looks like a key value" }).waitFor();
  check(!(await page.textContent("#banner")).startsWith("agent."), "the banner keeps 'agent.'");
  check(Buffer.compare(before, fs.readFileSync(configPath)) === 0, "config.json changed");
  await page.screenshot({ path: path.join(shots, "error-pasted-key.png"), fullPage: true });
  step("pasted key refused");

  // History: the question answered before the page opened, its answer rendered.
  await page.click("#tab-history");
  const entry = page.locator("#hlist button", { hasText: question });
  await entry.waitFor({ timeout: 10000 });
  await entry.focus();
  await page.keyboard.press("Enter");
  await page.locator("#hdetail strong").first().waitFor();
  await page.locator("#hdetail li").first().waitFor();
  await page.locator("#hdetail code").first().waitFor();
  check(await page.locator("#hdetail script").count() === 0, "the answer's markup was not escaped");
  await page.screenshot({ path: path.join(shots, "history-entry.png"), fullPage: true });
  step("history");

  // 400 pixels wide in a dark theme: nothing runs off the side.
  const narrow = await browser.newContext({ viewport: { width: 400, height: 800 }, colorScheme: "dark" });
  const small = await narrow.newPage();
  await small.goto(pageURL + "#token=" + token);
  await small.locator("#hotkey").filter({ hasText: "+" }).waitFor();
  for (const p of PANES) {
    await small.click("#tab-" + p);
    await small.waitForTimeout(100);
    const wide = await small.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 400, `pane ${p} is ${wide} px wide at 400 px`);
    await small.screenshot({ path: path.join(shots, `narrow-dark-${p}.png`), fullPage: true });
  }
  const bg = await small.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg !== "rgb(246, 247, 249)", "the dark theme is not applied: " + bg);
  step("narrow dark");

  // A wrong token: the server's error shows; no token at all: only the note.
  const other = await browser.newContext();
  const wrong = await other.newPage();
  await wrong.goto(pageURL + "#token=not-the-token");
  await wrong.locator("#banner", { hasText: "open this page with `vesk settings`" }).waitFor();
  await wrong.screenshot({ path: path.join(shots, "error-wrong-token.png"), fullPage: true });
  const none = await (await browser.newContext()).newPage();
  await none.goto(pageURL);
  await none.locator("#gate", { hasText: "vesk settings" }).waitFor();
  check(await none.locator("#app").isHidden(), "the form shows without a token");
  step("token errors");

  check(consoleErrors.length === 0, "page errors: " + consoleErrors.join("; "));
} catch (e) {
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
