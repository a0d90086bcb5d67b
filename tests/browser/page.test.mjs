// The hub's page in real headless chromium, against a running web-only hub
// on a throwaway config/ with simulated pins: the token prompt, the buttons
// (checked on the counter files and the pin trace), pairing with the
// page's own texts, the set position, the live update after an ombrix
// command from a shell, and a screenshot at phone width.
//   node page.test.mjs MODULES_DIR OMBRIX_HUB OMBRIX OUT_DIR CHROMIUM
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [modules, hubBin, ombrixBin, outDir, chromiumBin] = process.argv.slice(2);
const { chromium } = createRequire(path.join(modules, 'package.json'))('playwright-core');

const TOKEN = 'jeton-du-navigateur-4Rt9';
const ADDR1 = 0x123456;
const WAIT_MS = 10000;

let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok      ' : 'ÉCHEC   ') + what);
  if (!ok) failures++;
}

async function until(cond, what, show, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return check(true, what);
    await new Promise((r) => setTimeout(r, 50));
  }
  check(false, what + (show ? ' (' + (await show()) + ')' : ''));
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Value changes of each wiringPi pin in a VCD trace.
function pinChanges(vcd) {
  const ids = {};
  const changes = {};
  let t = 0;
  let body = false;
  for (const line of vcd.split('\n')) {
    const v = line.match(/^\$var wire 1 (\S+) wpi(\d+) \$end$/);
    if (v) ids[v[1]] = Number(v[2]);
    else if (line === '$enddefinitions $end') body = true;
    else if (body && line.startsWith('#')) t = Number(line.slice(1));
    else if (body && /^[01]/.test(line) && ids[line.slice(1)] !== undefined) {
      const pin = ids[line.slice(1)];
      (changes[pin] = changes[pin] || []).push({ t, level: Number(line[0]) });
    }
  }
  return changes;
}

// Radio commands in the trace: each starts with a wake-up pulse of
// 9415 µs high on the transmitter pin; the two repeats have none.
function wakeUps(changes) {
  const c = changes[29] || [];
  let n = 0;
  for (let i = 0; i + 1 < c.length; i++) {
    const us = (c[i + 1].t - c[i].t) / 1000;
    if (c[i].level === 1 && us > 9000 && us < 10000) n++;
  }
  return n;
}

// One line as rtl_433 -F json -M level writes it.
function heardLine(id, control, counter, rssi) {
  const l = { time: '@0.000000s', model: 'Somfy-RTS', id, control, counter, retransmission: 0 };
  if (rssi !== undefined) Object.assign(l, { rssi, snr: 20.1, noise: -27.6 });
  return l;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-page-'));
const dir = path.join(root, 'config');
fs.mkdirSync(dir);
fs.copyFileSync(ombrixBin, path.join(root, 'ombrix'));
fs.chmodSync(path.join(root, 'ombrix'), 0o755);
const shutter = (n, line, counter) => {
  fs.writeFileSync(path.join(dir, `${n}_config.txt`), line);
  fs.writeFileSync(path.join(dir, `${n}_RLC`), counter);
};
shutter(1, `salon ${ADDR1} 0 0 1 0 30 15 450 990`, '7');
shutter(2, 'cuisine 4 1 0 1 0 30 15 450 990', '5');
shutter(3, 'chambre 6636321 2 0 1 0 30 15 450 990', '20');
const counter = (n) => Number(fs.readFileSync(path.join(dir, `${n}_RLC`), 'utf8'));
fs.writeFileSync(path.join(root, 'jeton'), TOKEN + '\n', { mode: 0o600 });
const port = await freePort();
fs.writeFileSync(path.join(root, 'hub.toml'), [
  `config = "${dir}"`,
  `state_file = "${root}/state.json"`,
  '[http]',
  `listen = "127.0.0.1:${port}"`,
  `token_file = "${root}/jeton"`,
  '[shutter.1]',
  'travel_up_s = 3',
  'travel_down_s = 3',
  '[shutter.3]',
  'repeat = 2',
  '[group.bas]',
  'name = "Rez-de-chaussée"',
  'shutters = [1, 2]',
  // What the radio hears, once the test asks: shutter 1's own programming
  // frame (its address, bytes reversed as rtl_433 prints them) and a stranger.
  '[radio]',
  `listen = """while [ ! -e ${root}/entendre ]; do sleep 0.05; done; ` +
    `echo '${JSON.stringify(heardLine(0x563412, 'Prog (8)', 8, -7.5))}'; ` +
    `echo '${JSON.stringify(heardLine(0xabcdef, 'Up (2)', 4000))}'; exec sleep 600"""`,
  '',
].join('\n'));

const env = { ...process.env, OMBRIX_GPIO: 'sim', OMBRIX_GPIO_CLOCK: 'virtual' };
delete env.PWD;
const logPath = path.join(root, 'hub.log');
const log = fs.openSync(logPath, 'a');
const hub = spawn(hubBin, ['--conf', path.join(root, 'hub.toml')], {
  env: { ...env, OMBRIX_GPIO_TRACE: path.join(root, 'hub.vcd') },
  stdio: ['ignore', log, log],
});
const hubLog = () => fs.readFileSync(logPath, 'utf8');
const hubExit = new Promise((r) => hub.on('exit', (code, signal) => r(signal ? 128 : code)));

const base = `http://127.0.0.1:${port}`;
await until(async () => {
  try { return (await fetch(base + '/')).ok; } catch (e) { return false; }
}, 'le hub répond');

const browser = await chromium.launch({
  executablePath: chromiumBin,
  // Chromium's sandbox cannot run as root; for anyone else it stays on.
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 360, height: 780 }, deviceScaleFactor: 2,
    locale: 'fr-FR' });
  const page = await context.newPage();
  page.on('pageerror', (e) => check(false, 'erreur JavaScript : ' + e.message));
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));

  // The token: asked once, refused when wrong, kept by the browser.
  await page.goto(base + '/');
  const prompt = page.locator('#dialogue-jeton');
  await prompt.waitFor({ state: 'visible' });
  check(true, 'le jeton est demandé');
  await page.fill('#jeton', 'mauvais-jeton');
  await page.click('#formulaire-jeton button[value="oui"]');
  await page.locator('#jeton-refuse').waitFor({ state: 'visible' });
  check(await prompt.isVisible(), 'un jeton faux est refusé et redemandé');
  await page.fill('#jeton', TOKEN);
  await page.click('#formulaire-jeton button[value="oui"]');
  await page.locator('.volet[data-numero="3"]').waitFor();
  check(!(await prompt.isVisible()), 'le bon jeton ouvre la page');
  check(await page.evaluate(() => localStorage.getItem('ombrix-jeton')) === 'jeton-du-navigateur-4Rt9',
    'le jeton est gardé par le navigateur');
  await page.reload();
  await page.locator('.volet[data-numero="3"]').waitFor();
  check(!(await prompt.isVisible()), 'après rechargement, plus de question');
  await page.locator('#liaison[data-etat="direct"]').waitFor();

  const card = (n) => page.locator(`.volet[data-numero="${n}"]`);
  check(await card(1).locator('.nom').textContent() === 'salon', 'nom du volet 1');
  check(await card(2).locator('.type').textContent() === 'Bubendorff', 'type du volet 2');
  check(await card(3).locator('.numero').textContent() === '3', 'numéro du volet 3');
  check(await card(3).locator('.repetitions').textContent() === 'Chaque trame répétée 2 fois de plus' &&
    !(await card(1).locator('.repetitions').isVisible()), 'répétitions de plus du seul volet 3');
  check(await card(1).locator('.curseur').isVisible(), 'curseur pour le volet aux temps de course');
  check(!(await card(3).locator('.curseur').isVisible()), 'pas de curseur sans temps de course');
  check(!(await card(2).locator('button[data-ordre="prog"]').isVisible()) &&
    !(await card(2).locator('button[data-ordre="stop"]').isVisible()),
  'volet filaire : ni arrêt ni programmation');

  // Buttons: each press goes out once, with its counter advance.
  await card(1).locator('button[data-ordre="down"]').click();
  await until(() => counter(1) === 8, 'Fermer : le compteur du volet 1 avance');
  const stateOf1 = () => card(1).locator('.etat').textContent();
  await until(async () => (await stateOf1()) === 'Fermeture…', 'Fermer : la carte montre la fermeture',
    stateOf1);
  await until(async () => (await stateOf1()) === 'Fermé' &&
    (await card(1).locator('.pourcent').textContent()) === 'ouvert à 0 %',
  'fin de course : fermé à 0 %', stateOf1);
  await card(2).locator('button[data-ordre="up"]').click();
  await until(() => hubLog().includes('volet 2 : montée'), 'Ouvrir sur le volet filaire');

  // Pairing at the window: the creation dialogue's text, then the frame.
  await card(1).locator('button[data-ordre="prog"]').click();
  const pairing = page.locator('#dialogue-appairage');
  await pairing.waitFor({ state: 'visible' });
  const text = await page.locator('#consigne').textContent();
  check(text.startsWith('Mettez le volet à mi-course') && text.includes('Continuer') &&
    text.includes('il est programmé') && !text.includes('o/n'),
  'Programmer montre la consigne de la page, sans (o/n)');
  check(await page.locator('#groupe').isVisible() &&
    (await page.locator('#groupe').textContent()).includes('groupe RTS'),
  'la page dit comment faire un groupe');
  await page.screenshot({ path: path.join(outDir, 'page-programmer-360.png') });
  await page.click('#confirmer-appairage');
  await until(() => counter(1) === 9, 'Programmer : la trame part, le compteur avance');
  const heard1 = () => card(1).locator('.entendu').textContent();
  check(await page.locator('#radio-vide').isVisible(), 'Radio : rien d\'entendu encore, la page le dit');
  fs.writeFileSync(path.join(root, 'entendre'), '');
  await until(async () => (await heard1()).includes('a entendu sa trame de programmation (niveau -7.5 dB)'),
    'Programmer : la page dit que le hub a entendu sa propre trame', heard1);
  const frames = page.locator('#trames .trame');
  await until(async () => (await frames.count()) === 2, 'Radio : les deux trames entendues');
  check((await frames.nth(0).locator('.qui').textContent()) === 'inconnu' &&
    (await frames.nth(0).locator('.adresse').textContent()) === 'adresse 0xEFCDAB (id 11259375)' &&
    (await frames.nth(1).locator('.qui').textContent()) === 'ce hub : volet 1 « salon »' &&
    (await frames.nth(1).locator('.commande').textContent()) === 'Programmation' &&
    (await frames.nth(1).locator('.niveau').textContent()) === 'niveau -7.5 dB, S/B 20.1 dB',
  'Radio : la plus récente d\'abord, qui l\'a envoyée, son niveau');
  check(!(await page.locator('#radio-raison').isVisible()), 'Radio : l\'écoute tourne, pas de raison affichée');

  // Unpairing: the deletion dialogue's text; cancelled, nothing goes out.
  await card(1).locator('button[data-ordre="unprog"]').click();
  await pairing.waitFor({ state: 'visible' });
  check((await page.locator('#consigne').textContent()).includes('il est déprogrammé'),
    'Déprogrammer montre la consigne de la suppression');
  check(!(await page.locator('#groupe').isVisible()), 'pas de mot sur les groupes pour déprogrammer');
  await page.click('#dialogue-appairage button[value="non"]');
  await new Promise((r) => setTimeout(r, 500));
  check(counter(1) === 9, 'Annuler n\'envoie rien');
  await card(1).locator('button[data-ordre="unprog"]').click();
  await page.click('#confirmer-appairage');
  await until(() => counter(1) === 10, 'Déprogrammer : la trame part');
  await until(async () => (await heard1()).includes('n\'a pas entendu sa trame'),
    'Déprogrammer : sans trame entendue, la page le dit', heard1, 20000);
  check(fs.existsSync(path.join(dir, '1_config.txt')) && fs.existsSync(path.join(dir, '1_RLC')),
    'Déprogrammer ne détruit aucun fichier');

  // A set position from the slider.
  await card(1).locator('.curseur').fill('40');
  await until(() => hubLog().includes('volet 1 : position 40'), 'le curseur envoie la position');
  const percentOf1 = () => card(1).locator('.pourcent').textContent();
  await until(async () => (await stateOf1()) === 'Arrêté' && (await percentOf1()) === 'ouvert à 40 %',
    'arrêté à 40 %', percentOf1);
  check(await card(1).locator('.remplissage').evaluate((e) => e.style.width) === '40%',
    'la barre montre 40 %');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 360, `rien ne dépasse 360 px (largeur ${width})`);
  await page.evaluate(() => { document.getElementById('message').hidden = true; window.scrollTo(0, 0); });
  await page.screenshot({ path: path.join(outDir, 'page-360.png'), fullPage: true });
  check(true, 'capture : ' + path.join(outDir, 'page-360.png'));

  // Live: a command typed in a shell shows without reloading.
  const before = requests.length;
  execFileSync(path.join(root, 'ombrix'), ['1', 'up'],
    { cwd: root, env: { ...env, PWD: root, OMBRIX_GPIO_CLOCK: 'real' } });
  await until(async () => (await stateOf1()) === 'Ouverture…',
    'ombrix 1 up depuis un terminal : la carte suit sans rechargement', stateOf1);
  check(!requests.slice(before).some((u) => u === base + '/'), 'sans recharger la page');

  // Shutters added to config/ and withdrawn from it, without reloading.
  shutter(5, 'grenier 4242 0 0 1 0 30 15 450 990', '3');
  await until(async () => (await card(5).count()) === 1 &&
    (await page.locator('.volet .numero').allTextContents()).join(',') === '1,2,3,5',
  'un volet ajouté à config/ apparaît, à sa place');
  fs.rmSync(path.join(dir, '5_config.txt'));
  fs.rmSync(path.join(dir, '5_RLC'));
  await until(async () => (await card(5).count()) === 0, 'un volet retiré de config/ disparaît');
  check(!requests.slice(before).some((u) => u === base + '/'), 'toujours sans recharger la page');

  // A group: its card above the shutters, its order to each member in turn.
  const group = page.locator('.groupe[data-groupe="bas"]');
  check(await group.locator('.nom').textContent() === 'Rez-de-chaussée', 'la carte du groupe');
  check(await page.evaluate(() => Boolean(document.getElementById('groupes').compareDocumentPosition(
    document.getElementById('volets')) & Node.DOCUMENT_POSITION_FOLLOWING)), 'le groupe au-dessus des volets');
  const c1 = counter(1);
  const stateOf2 = () => card(2).locator('.etat').textContent();
  await group.locator('button[data-ordre="down"]').click();
  await until(async () => counter(1) === c1 + 1 && (await stateOf2()) === 'Fermé',
    'Fermer le groupe : chacun de ses volets reçoit son ordre', stateOf2);

  // The my key: radio shutters only, its stop frame goes out.
  check(await card(1).locator('button[data-ordre="my"]').isVisible() &&
    !(await card(2).locator('button[data-ordre="my"]').isVisible()), 'bouton My des seuls volets radio');
  const c1my = counter(1);
  await card(1).locator('button[data-ordre="my"]').click();
  await until(() => counter(1) === c1my + 1 && hubLog().includes('volet 1 : position favorite'),
    'My : la trame part');

  check(requests.every((u) => u.startsWith(base) || u.startsWith('data:')),
    'aucune ressource hors du hub');
} finally {
  await browser.close();
  hub.kill('SIGTERM');
}

check(await hubExit === 0, 'le hub s\'arrête proprement');
const changes = pinChanges(fs.readFileSync(path.join(root, 'hub.vcd'), 'utf8'));
// down, prog, unprog and the position move from the hub (the shell's up
// has its own trace).
const sent = wakeUps(changes);
check(sent >= 4 && sent === counter(1) - 7 - 1, `trames du hub sur la broche 29 : ${sent}`);
const pin4 = changes[4] || [];
check(pin4.some((c) => c.level === 1) && pin4[pin4.length - 1].level === 0,
  'impulsion sur la broche de montée du volet filaire');
const pin5 = changes[5] || [];
check(pin5.filter((c) => c.level === 1).length === 1 && pin5[pin5.length - 1].level === 0,
  'une impulsion sur sa broche de descente, celle du groupe');
check(counter(2) === 5 && counter(3) === 20, 'les autres compteurs n\'ont pas bougé');

if (failures === 0) fs.rmSync(root, { recursive: true, force: true });
else console.log('journal du hub :\n' + hubLog() + '\nfichiers : ' + root);
console.log(failures === 0 ? 'page : tout est passé' : `page : ${failures} échec(s)`);
process.exit(failures === 0 ? 0 : 1);
