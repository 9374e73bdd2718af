// Loads the settings page in headless Chromium once per line read on standard input and prints
// how long after the navigation began the form showed the saved configuration (the page's
// "vesk-filled" mark), in milliseconds, one number per line. Used by settings_bench.cc.
//   node settings_paint.mjs <page url> <token>
import readline from "node:readline";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const playwright = join(dirname(fileURLToPath(import.meta.url)),
                        "../tests/interop/node_modules/playwright-core/index.mjs");
const { chromium } = await import(pathToFileURL(playwright));

const [pageURL, token] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox"],
});
const lines = readline.createInterface({ input: process.stdin });
for await (const _ of lines) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL + "#token=" + token);
  await page.waitForFunction(() => performance.getEntriesByName("vesk-filled").length > 0);
  const ms = await page.evaluate(() => {
    const filled = performance.getEntriesByName("vesk-filled")[0].startTime;
    const paint = performance.getEntriesByName("first-contentful-paint")[0];
    return Math.max(filled, paint ? paint.startTime : 0);
  });
  console.log(ms.toFixed(3));
  await context.close();
}
await browser.close();
