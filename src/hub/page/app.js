'use strict';

// The page of ombrix-hub: one card per shutter, kept live by the event
// stream. Everything here is served by the hub itself.

const CLE_JETON = 'ombrix-jeton';
const ETATS = {
  open: 'Ouvert',
  opening: 'Ouverture…',
  closed: 'Fermé',
  closing: 'Fermeture…',
  stopped: 'Arrêté',
};
const COMMANDES = { up: 'Montée', down: 'Descente', my: 'My / stop', prog: 'Programmation' };
const RECONNEXION_MS = 2000;
// How long a pairing's own frame is awaited in what the radio hears.
const APPAIRAGE_ECOUTE_MS = 8000;
const RELECTURE_MS = 5 * 60 * 1000;
const SAUVEGARDE_MS = 30 * 1000;

const $ = (id) => document.getElementById(id);
const cartes = new Map(); // numero -> <li>
let jeton = localStorage.getItem(CLE_JETON) || '';

function entetes(extra) {
  const h = Object.assign({}, extra);
  if (jeton) h.Authorization = 'Bearer ' + jeton;
  return h;
}

function attendre(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

let minuterieMessage = 0;
function message(texte, erreur) {
  const m = $('message');
  m.textContent = texte;
  m.classList.toggle('erreur', !!erreur);
  m.hidden = false;
  clearTimeout(minuterieMessage);
  minuterieMessage = setTimeout(() => { m.hidden = true; }, erreur ? 6000 : 3000);
}

function liaison(etat) {
  const l = $('liaison');
  l.dataset.etat = etat;
  l.textContent = etat === 'direct' ? 'en direct' : etat === 'coupe' ? 'reconnexion…' : 'connexion…';
}

// Every call that meets a 401 waits on the same prompt.
let demande = null;
function demanderJeton() {
  if (!demande) {
    demande = new Promise((fin) => {
      const d = $('dialogue-jeton');
      $('jeton-refuse').hidden = !jeton;
      $('jeton').value = '';
      d.addEventListener('close', () => {
        jeton = $('jeton').value.trim();
        localStorage.setItem(CLE_JETON, jeton);
        demande = null;
        fin();
      }, { once: true });
      d.showModal();
    });
  }
  return demande;
}

async function api(methode, chemin, corps) {
  for (;;) {
    const options = { method: methode, cache: 'no-store', headers: entetes({}) };
    if (corps !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(corps);
    }
    const r = await fetch(chemin, options);
    if (r.status === 401) {
      await demanderJeton();
      continue;
    }
    let donnees = null;
    try { donnees = await r.json(); } catch (e) { donnees = null; }
    if (!r.ok) throw new Error((donnees && donnees.erreur) || 'erreur ' + r.status);
    return donnees;
  }
}

function texteEtat(v) {
  return ETATS[v.etat] || 'État inconnu';
}

function remplir(li, v, depuisListe) {
  li.dataset.numero = v.numero;
  li.dataset.etat = v.etat;
  li.dataset.position = v.position;
  li.querySelector('.numero').textContent = v.numero;
  li.querySelector('.nom').textContent = v.nom;
  li.querySelector('.type').textContent = v.libelle || v.type;
  // [shutter.N] repeat: more frames for a far shutter.
  const rep = li.querySelector('.repetitions');
  rep.textContent = v.repetitions ? 'Chaque trame répétée ' + v.repetitions + ' fois de plus' : '';
  rep.hidden = !v.repetitions;
  // Only the list carries the plan's line; an event leaves it as it is.
  if (depuisListe) {
    const p = li.querySelector('.prochain');
    p.textContent = v.prochain || '';
    p.hidden = !v.prochain;
  }
  li.querySelector('.etat').textContent = texteEtat(v);
  const connue = v.position >= 0;
  li.querySelector('.pourcent').textContent = connue ? 'ouvert à ' + v.position + ' %' : 'position inconnue';
  const barre = li.querySelector('.barre');
  barre.classList.toggle('inconnue', !connue);
  barre.querySelector('.remplissage').style.width = connue ? v.position + '%' : '';
  if (connue) barre.setAttribute('aria-valuenow', v.position);
  else barre.removeAttribute('aria-valuenow');
  // What the shutter takes, as the hub says: no kind is named here.
  const prend = (ordre) => (v.capacites || []).includes(ordre);
  const reglage = li.querySelector('.reglage');
  reglage.hidden = !prend('position');
  const curseur = li.querySelector('.curseur');
  if (prend('position') && li.dataset.touche !== '1' && connue) {
    curseur.value = v.position;
    li.querySelector('.voulue').textContent = v.position + ' %';
  }
  li.querySelector('.appairage').hidden = !prend('prog');
  li.dataset.arret = prend('stop') ? 'oui' : 'non';
  li.querySelector('[data-ordre="stop"]').hidden = !prend('stop');
  li.querySelector('[data-ordre="my"]').hidden = !prend('my');
}

function creerCarte(v, depuisListe) {
  const li = $('modele-volet').content.firstElementChild.cloneNode(true);
  li.querySelectorAll('.cmd').forEach((b) => {
    b.addEventListener('click', () => commander(li, b, b.dataset.ordre));
  });
  li.querySelectorAll('.appairage button').forEach((b) => {
    b.addEventListener('click', () => appairer(li, b, b.dataset.ordre));
  });
  const curseur = li.querySelector('.curseur');
  curseur.addEventListener('input', () => {
    li.dataset.touche = '1';
    li.querySelector('.voulue').textContent = curseur.value + ' %';
  });
  curseur.addEventListener('change', async () => {
    try {
      await api('POST', '/api/volets/' + li.dataset.numero + '/position', { position: Number(curseur.value) });
    } catch (e) {
      message(e.message, true);
    }
    li.dataset.touche = '0';
  });
  remplir(li, v, depuisListe);
  return li;
}

function placer(li) {
  const liste = $('volets');
  const n = Number(li.dataset.numero);
  const suivant = [...liste.children].find((c) => Number(c.dataset.numero) > n);
  liste.insertBefore(li, suivant || null);
  $('vide').hidden = true;
}

function mettreAJour(v, depuisListe) {
  if (v.retire) {
    const li = cartes.get(v.numero);
    if (li) li.remove();
    cartes.delete(v.numero);
    $('vide').hidden = cartes.size > 0;
    return;
  }
  const li = cartes.get(v.numero);
  if (li) {
    remplir(li, v, depuisListe);
  } else {
    const nouvelle = creerCarte(v, depuisListe);
    cartes.set(v.numero, nouvelle);
    placer(nouvelle);
  }
}

async function commander(li, bouton, ordre) {
  bouton.disabled = true;
  try {
    await api('POST', '/api/volets/' + li.dataset.numero + '/' + ordre);
  } catch (e) {
    message(e.message, true);
  } finally {
    bouton.disabled = false;
  }
}

// --- What the radio hears: the hub's ring, newest first, then the stream.
let radioCapacite = 200;
let radioDernier = 0; // the highest frame number shown
let radioEcoute = false;
const radioVues = []; // the frames shown, oldest first
const attentes = new Map(); // numero -> { apres, minuterie }

function heureDe(t) {
  return t.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function ajouterTrame(t, recue) {
  if (t.n <= radioDernier) return;
  radioDernier = t.n;
  const li = $('modele-trame').content.firstElementChild.cloneNode(true);
  li.dataset.n = t.n;
  li.dataset.source = t.source;
  li.querySelector('.heure').textContent = heureDe(new Date(recue - (t.age_ms || 0)));
  li.querySelector('.commande').textContent = (COMMANDES[t.commande] || t.commande) +
    (t.repetition ? ' (répétition)' : '');
  li.querySelector('.code').textContent = 'code ' + t.code;
  li.querySelector('.niveau').textContent = typeof t.niveau_db === 'number'
    ? 'niveau ' + t.niveau_db.toFixed(1) + ' dB' + (typeof t.snr_db === 'number' ? ', S/B ' + t.snr_db.toFixed(1) + ' dB' : '')
    : '';
  li.querySelector('.qui').textContent = t.qui;
  li.querySelector('.adresse').textContent = 'adresse ' + t.adresse + ' (id ' + t.id + ')';
  const liste = $('trames');
  liste.insertBefore(li, liste.firstChild);
  while (liste.children.length > radioCapacite) liste.lastChild.remove();
  radioVues.push(t);
  if (radioVues.length > radioCapacite) radioVues.shift();
  $('radio-vide').hidden = true;
  entendue(t);
}

function montrerEcoute(r) {
  radioEcoute = !!r.ecoute;
  const p = $('radio-raison');
  p.textContent = r.raison || '';
  p.hidden = radioEcoute;
}

async function chargerRadio() {
  const r = await api('GET', '/api/radio');
  const recue = Date.now();
  radioCapacite = r.capacite || radioCapacite;
  montrerEcoute(r);
  for (const t of [...(r.trames || [])].reverse()) ajouterTrame(t, recue);
  $('radio-vide').hidden = !radioEcoute || $('trames').children.length > 0;
  return r;
}

// A pairing's own frame: the shutter's address, a programming frame, heard
// after the order was sent.
function propre(t, n, apres) {
  return t.n > apres && t.source === 'volet' && (t.volets || []).includes(n) && t.commande === 'prog';
}

function direEntendu(n, texte, erreur) {
  const li = cartes.get(n);
  if (!li) return;
  const p = li.querySelector('.entendu');
  p.textContent = texte;
  p.classList.toggle('erreur', !!erreur);
  p.hidden = false;
}

function entendue(t) {
  for (const [n, a] of [...attentes]) {
    if (!propre(t, n, a.apres)) continue;
    clearTimeout(a.minuterie);
    attentes.delete(n);
    direEntendu(n, 'Le récepteur du hub a entendu sa trame de programmation (' +
      (typeof t.niveau_db === 'number' ? 'niveau ' + t.niveau_db.toFixed(1) + ' dB' : 'niveau non donné') + ').');
  }
}

function attendreTrame(n, apres) {
  const ancienne = attentes.get(n);
  if (ancienne) clearTimeout(ancienne.minuterie);
  attentes.delete(n);
  if (!radioEcoute) {
    attentes.delete(n);
    direEntendu(n, ($('radio-raison').textContent || 'Pas d\'écoute radio.') +
      ' Impossible de savoir si la trame est partie.', true);
    return;
  }
  direEntendu(n, 'Écoute de la trame de programmation…');
  const a = { apres };
  a.minuterie = setTimeout(async () => {
    // The stream may have missed it: the ring has the last word.
    try { await chargerRadio(); } catch (e) { /* told below */ }
    if (attentes.get(n) !== a) return;
    attentes.delete(n);
    direEntendu(n, 'Le récepteur du hub n\'a pas entendu sa trame de programmation : ' +
      'émetteur ou récepteur débranché, ou trop loin l\'un de l\'autre.', true);
  }, APPAIRAGE_ECOUTE_MS);
  attentes.set(n, a);
  // Heard before the order's answer came back.
  const deja = radioVues.find((t) => propre(t, n, apres));
  if (deja) entendue(deja);
}

function appairer(li, bouton, ordre) {
  const d = $('dialogue-appairage');
  const nom = li.querySelector('.nom').textContent;
  $('titre-appairage').textContent =
    (ordre === 'prog' ? 'Programmer' : 'Déprogrammer') + ' le volet ' + li.dataset.numero + ' (' + nom + ')';
  $('consigne').textContent = $(ordre === 'prog' ? 'texte-prog' : 'texte-deprog').textContent.trim();
  $('groupe').hidden = ordre !== 'prog';
  d.returnValue = '';
  d.addEventListener('close', async () => {
    if (d.returnValue !== 'oui') return;
    bouton.disabled = true;
    try {
      const seuil = radioDernier;
      await api('POST', '/api/volets/' + li.dataset.numero + '/' + ordre);
      message((ordre === 'prog' ? 'Programmation' : 'Déprogrammation') + ' envoyée au volet ' + li.dataset.numero + '.');
      attendreTrame(Number(li.dataset.numero), seuil);
    } catch (e) {
      message(e.message, true);
    } finally {
      bouton.disabled = false;
    }
  }, { once: true });
  d.showModal();
}

// Groups: one card each above the shutters, read again after any change of
// a shutter (their state is made of their members').
const cartesGroupes = new Map(); // id -> <li>
let minuterieGroupes = 0;

function remplirGroupe(li, g) {
  li.dataset.groupe = g.id;
  li.dataset.etat = g.etat;
  li.querySelector('.nom').textContent = g.nom;
  li.querySelector('.etat').textContent = ETATS[g.etat] || 'État inconnu';
  const connue = g.position >= 0;
  li.querySelector('.pourcent').textContent = connue ? 'ouvert à ' + g.position + ' % en moyenne' : 'position inconnue';
  li.querySelector('.remplissage').style.width = connue ? g.position + '%' : '';
  const barre = li.querySelector('.barre');
  if (connue) barre.setAttribute('aria-valuenow', g.position);
  else barre.removeAttribute('aria-valuenow');
  li.querySelector('.membres').textContent = 'Volets ' + g.volets.join(', ') + ', l\'un après l\'autre';
}

async function chargerGroupes() {
  const liste = await api('GET', '/api/groupes');
  const vus = new Set();
  for (const g of liste) {
    vus.add(g.id);
    let li = cartesGroupes.get(g.id);
    if (!li) {
      li = $('modele-groupe').content.firstElementChild.cloneNode(true);
      li.querySelectorAll('.cmd').forEach((b) => {
        b.addEventListener('click', () => commanderGroupe(li, b, b.dataset.ordre));
      });
      cartesGroupes.set(g.id, li);
      $('groupes').appendChild(li);
    }
    remplirGroupe(li, g);
  }
  for (const [id, li] of [...cartesGroupes]) {
    if (!vus.has(id)) { li.remove(); cartesGroupes.delete(id); }
  }
}

function suivreGroupes() {
  if (cartesGroupes.size === 0) return;
  clearTimeout(minuterieGroupes);
  minuterieGroupes = setTimeout(() => chargerGroupes().catch(() => {}), 200);
}

async function commanderGroupe(li, bouton, ordre) {
  bouton.disabled = true;
  try {
    await api('POST', '/api/groupes/' + li.dataset.groupe + '/' + ordre);
  } catch (e) {
    message(e.message, true);
  } finally {
    bouton.disabled = false;
  }
}

async function charger() {
  await chargerGroupes();
  const volets = await api('GET', '/api/volets');
  const vus = new Set();
  for (const v of volets) {
    vus.add(v.numero);
    mettreAJour(v, true);
  }
  for (const n of [...cartes.keys()]) if (!vus.has(n)) mettreAJour({ numero: n, retire: true });
  $('vide').hidden = cartes.size > 0;
}

// The backup is shown only when it needs the owner (a copy that no longer
// follows, a card to restore first); "" without [backup].
async function chargerSauvegarde() {
  const etat = (await api('GET', '/api/sauvegarde')).etat || '';
  const p = $('sauvegarde');
  p.textContent = 'Sauvegarde : ' + etat;
  p.hidden = etat === '' || etat === 'ok';
}

function traiterEvenement(bloc) {
  let type = 'message';
  let donnees = '';
  for (const ligne of bloc.split('\n')) {
    if (ligne.startsWith('event:')) type = ligne.slice(6).trim();
    else if (ligne.startsWith('data:')) donnees += ligne.slice(5).trim();
  }
  if ((type !== 'volet' && type !== 'radio') || !donnees) return;
  try {
    if (type === 'radio') {
      ajouterTrame(JSON.parse(donnees), Date.now());
      return;
    }
    mettreAJour(JSON.parse(donnees));
    suivreGroupes();
  } catch (e) {
    // a damaged event is skipped; the next one carries the whole state again
  }
}

// fetch rather than EventSource: EventSource cannot send the token header.
async function suivre() {
  for (;;) {
    try {
      const r = await fetch('/api/events', { cache: 'no-store', headers: entetes({ Accept: 'text/event-stream' }) });
      if (r.status === 401) {
        await demanderJeton();
        continue;
      }
      if (!r.ok || !r.body) throw new Error('flux ' + r.status);
      liaison('direct');
      // What was heard while the stream was away.
      chargerRadio().catch(() => {});
      const lecteur = r.body.pipeThrough(new TextDecoderStream()).getReader();
      let tampon = '';
      for (;;) {
        const { value, done } = await lecteur.read();
        if (done) break;
        tampon += value.replace(/\r\n?/g, '\n');
        let i;
        while ((i = tampon.indexOf('\n\n')) >= 0) {
          traiterEvenement(tampon.slice(0, i));
          tampon = tampon.slice(i + 2);
        }
      }
    } catch (e) {
      // reconnect below
    }
    liaison('coupe');
    await attendre(RECONNEXION_MS);
  }
}

function demarrer() {
  $('dialogue-jeton').addEventListener('cancel', (e) => e.preventDefault());
  charger().catch((e) => message(e.message, true));
  // The plan's next movements move on with the day.
  setInterval(() => charger().catch(() => {}), RELECTURE_MS);
  chargerRadio().catch(() => {});
  chargerSauvegarde().catch(() => {});
  setInterval(() => chargerSauvegarde().catch(() => {}), SAUVEGARDE_MS);
  suivre();
}

demarrer();
