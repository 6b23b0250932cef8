// Drives the widget host's page in headless Chromium against the cloud
// simulator's demo scenario:
//   the page shows the locked notice; a click on the acknowledge button shows
//   the demo rows with their online states; a click on a command icon shows
//   the executing text and then success, and the simulator recorded the RPC;
//   a click on a device picture shows the opened URL; no row text is cut (the
//   page draws with the font file the host measures with).
//
//   node run.mjs --host EXE --sim EXE --source DIR
// Everything listens on 127.0.0.1 on free ports; a temporary root folder is
// made and removed.
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const key of ["host", "sim", "source"]) {
  if (!args[key]) {
    console.error("usage: node run.mjs --host EXE --sim EXE --source DIR");
    process.exit(2);
  }
}

const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const timeout = 20_000;
const children = [];
const root = mkdtempSync(join(tmpdir(), "ombrik-browser-"));

function fail(message) {
  throw new Error(message);
}

// Starts a program and resolves with the first match of `pattern` in its
// output.
function start(exe, argv, pattern, name) {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, argv, { stdio: ["ignore", "pipe", "pipe"] });
    children.push(child);
    let output = "";
    const onData = chunk => {
      output += chunk.toString();
      const match = output.match(pattern);
      if (match) resolve({ child, match, output: () => output });
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", code => reject(new Error(`${name} stopped (${code}):\n${output}`)));
    setTimeout(() => reject(new Error(`${name} did not start:\n${output}`)), timeout);
  });
}

async function control(base, path) {
  const reply = await fetch(base + path);
  if (!reply.ok) fail(`control ${path}: HTTP ${reply.status}`);
  return reply.json();
}

async function waitFor(what, check, ms = timeout) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise(done => setTimeout(done, 50));
  }
}

// Clicks the middle of what a locator shows, the way a person does: the page
// sends the point to the host, whose hit testing decides what takes it.
async function clickMiddle(page, locator) {
  await locator.waitFor({ state: "visible", timeout });
  const box = await locator.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

// Texts of the rows that don't fit their frames, drawn in the page's font:
// the laid-out width of a text against the width of its box (a cut text is
// wider; the ellipsis is only painted).
async function cutTexts(page) {
  return page.evaluate(() => {
    const cut = [];
    for (const el of document.querySelectorAll(
      "#widget [data-kind=TableViewCell] .text, #widget [data-kind=TableViewCell] .button")) {
      if (!el.textContent || el.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      const textWidth = range.getBoundingClientRect().width;
      const boxWidth = el.getBoundingClientRect().width;
      if (textWidth > boxWidth + 0.01) cut.push(`"${el.textContent}" ${textWidth.toFixed(2)} > ${boxWidth.toFixed(2)}`);
    }
    return cut;
  });
}

async function expectNoCutText(page, when) {
  const fontReady = await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('16px "Ombrik Text"');
  });
  if (!fontReady) fail("the page's text font did not load");
  const cut = await cutTexts(page);
  if (cut.length) fail(`texts cut ${when}: ${cut.join("; ")}`);
  console.log(`ok: no row text is cut ${when}`);
}

function readJson(file) {
  // The scenario allows line comments.
  return JSON.parse(readFileSync(file, "utf8").replace(/^\s*\/\/.*$/gm, ""));
}

let browser;
try {
  const source = args.source;
  const resources = join(source, "widget", "Resources");
  if (!existsSync(join(resources, "Localizable.strings.json"))) {
    console.log("skipped: this checkout has no widget resources");
    rmSync(root, { recursive: true, force: true });
    process.exit(77);
  }
  const strings = readJson(join(resources, "Localizable.strings.json"));
  const text = key => strings[key] || fail(`the strings table has no ${key}`);
  const scenarioFile = join(source, "tools", "cloud-sim", "scenarios", "demo", "scenario.json");
  const scenario = readJson(scenarioFile);
  const account = scenario.accounts[0];
  const deviceOf = did => scenario.devices.find(d => d.did === did);
  // The account's device list: its own devices and those shared with it.
  const listed = device => device && (device.owner === account.userId ||
    (device.sharedWith || []).includes(account.userId));

  // The bundle: the widget's resources, then the simulator's settings.
  const bundle = join(root, "bundles", "ombrik.widget");
  mkdirSync(bundle, { recursive: true });
  cpSync(resources, bundle, { recursive: true });

  const sim = await start(args.sim,
    ["serve", "--scenario", scenarioFile, "--root", root, "--port", "0", "--handoff"],
    /widget settings written[^\n]*\n/, "cloud-sim");
  const controlBase = sim.output().match(/control (http:\/\/127\.0\.0\.1:\d+)\//)[1];

  const host = await start(args.host, ["--root", root, "--port", "0"],
    /the widget is at (http:\/\/127\.0\.0\.1:\d+\/)/, "ombrik-host");
  const url = host.match[1];

  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  const page = await browser.newPage();
  await page.goto(url);

  // Locked: the notice and its button, no rows.
  const notice = page.locator("#widget [data-kind=Label]", { hasText: text("widget.locked.know.content") });
  await notice.waitFor({ state: "visible", timeout });
  const acknowledge = page.locator("#widget [data-kind=Button]", { hasText: text("widget.device.connect.know") });
  await acknowledge.waitFor({ state: "visible", timeout });
  if (await page.locator("#widget [data-kind=TableViewCell]").count() !== 0) fail("rows shown while locked");
  console.log("ok: the locked notice and its button are shown");

  // Acknowledged: one row per fast operation of the account, online states from the device list.
  await clickMiddle(page, acknowledge);
  const rows = page.locator("#widget [data-kind=TableViewCell]");
  const expected = account.fastOperations.filter(op => op.isSelected !== false);
  await waitFor("the demo rows", async () => (await rows.count()) === expected.length);
  await notice.waitFor({ state: "hidden", timeout });
  const offline = text("widget.operation.device.offline");
  for (let i = 0; i < expected.length; ++i) {
    const device = deviceOf(expected[i].did);
    const mine = listed(device);
    const row = rows.nth(i);
    if (mine) {
      await row.getByText(device.name, { exact: true }).waitFor({ state: "visible", timeout });
    }
    const online = mine && device.online !== false;
    await waitFor(`the state of row ${i}`, async () => {
      const shown = await row.getByText(offline, { exact: true }).isVisible();
      return shown === !online;
    });
    console.log(`ok: row ${i} ${mine ? device.name : expected[i].did} is ${online ? "online" : "offline"}`);
  }

  await expectNoCutText(page, "in the rows");

  // A command: the icon of the first online row's first command.
  const index = expected.findIndex(op => {
    const d = deviceOf(op.did);
    return listed(d) && d.online !== false;
  });
  const operation = expected[index];
  const command = operation.contents[0];
  const row = rows.nth(index);
  const icon = row.locator(`[data-kind=ImageView][data-image="${command.iconurl}_open"]`).first();
  await icon.waitFor({ state: "visible", timeout });
  const before = await control(controlBase, "/__control/requests?service=cloud");
  const since = before.length ? before[before.length - 1].seq : 0;
  // Every text the widget shows from now on, so that a state shown only
  // briefly is not missed.
  await page.evaluate(() => {
    const widget = document.getElementById("widget");
    window.seenTexts = [];
    new MutationObserver(() => window.seenTexts.push(widget.innerText))
      .observe(widget, { childList: true, subtree: true });
  });
  await clickMiddle(page, icon);
  const executing = text("widget.operation.click.executing");
  await row.getByText(text("widget.operation.click.success"), { exact: true }).waitFor({ state: "visible", timeout });
  const seen = await page.evaluate(() => window.seenTexts);
  const first = seen.findIndex(t => t.includes(executing));
  if (first < 0) fail(`the executing text was never shown`);
  if (seen.slice(0, first).some(t => t.includes(text("widget.operation.click.success")))) {
    fail("success was shown before the executing text");
  }
  console.log(`ok: the command ${command.name} of ${operation.did} shows executing, then success`);
  await expectNoCutText(page, "after the command");
  const rpc = await waitFor("the recorded RPC", async () => {
    const recorded = await control(controlBase, `/__control/requests?service=cloud&since=${since}`);
    return recorded.find(r => r.path === `/app/home/rpc/${operation.did}` && r.status === 200);
  });
  const params = rpc.params || {};
  const payload = typeof params.data === "string" ? JSON.parse(params.data) : params.data || params;
  if (payload.method !== undefined && payload.method !== command.method) {
    fail(`the RPC sent ${payload.method}, not ${command.method}`);
  }
  console.log(`ok: the simulator recorded the RPC to ${operation.did}`);

  // A picture: the device's picture opens the main application on it.
  const picture = row.locator("[data-kind=ImageView]").first();
  await clickMiddle(page, picture);
  const opened = `ombrik://did=${operation.did}`;
  await page.locator("#opened .opened-url", { hasText: opened }).waitFor({ state: "visible", timeout });
  console.log(`ok: a click on the picture opened ${opened}`);
  console.log("browser test passed");
} catch (error) {
  console.error("browser test failed: " + (error.stack || error));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
