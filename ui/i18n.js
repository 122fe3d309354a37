'use strict';
// The texts of both pages in English and French, looked up by key, the
// language helpers both pages share, and the few page helpers they share
// besides: building an element, reading a list from an answer and naming a
// client. Both maps hold the same keys in the same order; English uses
// straight apostrophes, French typographic ones and « » with plain spaces
// inside. The Binder page merges its own table over this one before its
// first lookup.
const STRINGS = {
  en: {
    connectTitle: "Connect to Pellcove",
    connectStep1: "In Pellcove, open Your account and select Connect Pellcove Desktop.",
    connectStep2: "Type the code it shows. It works once, for 10 minutes.",
    codeLabel: "Code",
    connect: "Connect",
    connectedAs: "Connected as",
    disconnect: "Disconnect",
    keyringLocked: "The desktop's keyring is locked, so nothing is sent: scans wait in their folders. Unlock it when the desktop asks; it asks again each time this window opens.",
    openBinder: "Open the binder",
    binderIntro: "Check each slip box against the page before it goes into the return.",
    foldersTitle: "Scan folders",
    foldersIntro: "Files saved in a folder (PDF or photo) are sent to its client, then moved into a “Sent to Pellcove” folder beside them.",
    noFolders: "No folders yet. Add the folder your scanner saves to.",
    pickFolder: "Choose a folder…",
    clientLabel: "Client",
    clientSearch: "Search clients",
    addFolder: "Watch this folder",
    remove: "Stop watching",
    activityTitle: "Recent activity",
    pause: "Pause",
    resume: "Resume",
    scanNow: "Check now",
    noEvents: "Nothing sent yet.",
    outcome_sent: "sent",
    outcome_duplicate: "already sent, filed away",
    outcome_failed: "not sent yet, will retry",
    outcome_signed_out: "disconnected",
    printerTitle: "Print to Pellcove",
    printerIntro: "Adds a printer named “Pellcove”. Print from any program, then choose the client here. Your system asks for an administrator's password once.",
    printerChecking: "Checking the printer…",
    printerReady: "The Pellcove printer is installed.",
    printerMissing: "The Pellcove printer isn't installed.",
    printerInstall: "Add the Pellcove printer",
    printerRemove: "Remove the printer",
    printerAddAgain: "Other accounts of this computer can still read and take what you print to Pellcove. Add the Pellcove printer again to keep your printed documents private.",
    printedTitle: "Printed documents waiting",
    printedIntro: "Choose the client and a name, then send. Nothing is uploaded until you do.",
    printedName: "File name",
    send: "Send to Pellcove",
    discard: "Discard",
    footer: "Pellcove Desktop sends files only to the Pellcove account you connected. It never contacts clients.",
    err_pairing_code_invalid: "That code is wrong, already used or expired. Create a new one in Your account.",
    err_network: "Pellcove can't be reached. Check the internet connection.",
    err_invalid_token: "This device was disconnected. Connect it again with a new code.",
    err_not_connected: "Connect to Pellcove first.",
    err_credential_store: "The desktop's keyring couldn't save the device key.",
    err_forbidden: "Your Pellcove role doesn't allow this.",
    err_not_found: "That client wasn't found. It may be restricted to other staff.",
    err_printer_setup_failed: "The printer couldn't be set up. The system may have refused administrator permission.",
    err_windows_only: "Printing to Pellcove works on Windows only.",
    err_folder_name_unusable: "The name of this folder, or of a folder it is in, can't be used: it holds characters that aren't text. Rename the folder, then choose it again.",
    err_file_name_unusable: "The name of this file, or of a folder it is in, can't be used: it holds characters that aren't text. Rename it, then choose it again.",
    err_unexpected: "Something went wrong. Try again.",
  },
  fr: {
    connectTitle: "Connexion à Pellcove",
    connectStep1: "Dans Pellcove, ouvrez Votre compte et sélectionnez Connecter Pellcove Desktop.",
    connectStep2: "Entrez le code affiché. Il est utilisable une seule fois, pendant 10 minutes.",
    codeLabel: "Code",
    connect: "Connecter",
    connectedAs: "Connecté en tant que",
    disconnect: "Déconnecter",
    keyringLocked: "Le trousseau de clés du bureau est verrouillé : rien n’est envoyé, les numérisations attendent dans leurs dossiers. Déverrouillez-le quand le bureau le demande ; il le redemande chaque fois que cette fenêtre s’ouvre.",
    openBinder: "Ouvrir le classeur",
    binderIntro: "Vérifiez chaque case des feuillets par rapport à la page avant de l’intégrer à la déclaration.",
    foldersTitle: "Dossiers de numérisation",
    foldersIntro: "Les fichiers enregistrés dans un dossier (PDF ou photo) sont envoyés à son client, puis déplacés dans un dossier « Sent to Pellcove » à côté.",
    noFolders: "Aucun dossier pour l’instant. Ajoutez le dossier où votre numériseur enregistre.",
    pickFolder: "Choisir un dossier…",
    clientLabel: "Client",
    clientSearch: "Rechercher un client",
    addFolder: "Surveiller ce dossier",
    remove: "Ne plus surveiller",
    activityTitle: "Activité récente",
    pause: "Pause",
    resume: "Reprendre",
    scanNow: "Vérifier maintenant",
    noEvents: "Rien n’a encore été envoyé.",
    outcome_sent: "envoyé",
    outcome_duplicate: "déjà envoyé, classé",
    outcome_failed: "pas encore envoyé, nouvel essai prévu",
    outcome_signed_out: "déconnecté",
    printerTitle: "Imprimer vers Pellcove",
    printerIntro: "Ajoute une imprimante nommée « Pellcove ». Imprimez depuis n’importe quel logiciel, puis choisissez le client ici. Votre système demande le mot de passe d’un administrateur une seule fois.",
    printerChecking: "Vérification de l’imprimante…",
    printerReady: "L’imprimante Pellcove est installée.",
    printerMissing: "L’imprimante Pellcove n’est pas installée.",
    printerInstall: "Ajouter l’imprimante Pellcove",
    printerRemove: "Retirer l’imprimante",
    printerAddAgain: "Les autres comptes de cet ordinateur peuvent encore lire et prendre ce que vous imprimez vers Pellcove. Ajoutez de nouveau l’imprimante Pellcove pour que vos documents imprimés restent privés.",
    printedTitle: "Documents imprimés en attente",
    printedIntro: "Choisissez le client et un nom, puis envoyez. Rien n’est téléversé avant votre confirmation.",
    printedName: "Nom du fichier",
    send: "Envoyer à Pellcove",
    discard: "Supprimer",
    footer: "Pellcove Desktop n’envoie des fichiers qu’au compte Pellcove connecté. Il ne communique jamais avec les clients.",
    err_pairing_code_invalid: "Ce code est erroné, déjà utilisé ou expiré. Créez-en un nouveau dans Votre compte.",
    err_network: "Impossible de joindre Pellcove. Vérifiez la connexion Internet.",
    err_invalid_token: "Cet appareil a été déconnecté. Reconnectez-le avec un nouveau code.",
    err_not_connected: "Connectez-vous d’abord à Pellcove.",
    err_credential_store: "Le trousseau de clés du bureau n’a pas pu enregistrer la clé de l’appareil.",
    err_forbidden: "Votre rôle dans Pellcove ne le permet pas.",
    err_not_found: "Ce client est introuvable. Il est peut-être réservé à d’autres membres du personnel.",
    err_printer_setup_failed: "L’imprimante n’a pas pu être installée. Le système a peut-être refusé l’autorisation d’administrateur.",
    err_windows_only: "L’impression vers Pellcove fonctionne seulement sous Windows.",
    err_folder_name_unusable: "Le nom de ce dossier, ou d’un dossier qui le contient, ne peut pas être utilisé : il contient des caractères qui ne sont pas du texte. Renommez le dossier, puis choisissez-le de nouveau.",
    err_file_name_unusable: "Le nom de ce fichier, ou d’un dossier qui le contient, ne peut pas être utilisé : il contient des caractères qui ne sont pas du texte. Renommez-le, puis choisissez-le de nouveau.",
    err_unexpected: "Un problème est survenu. Réessayez.",
  },
};

const hasOwnEntry = (object, key) => object !== null && typeof object === 'object' &&
  Object.prototype.hasOwnProperty.call(object, key);

// The text for `key` in `language`, else in English, else the key itself.
// Only the tables' own entries count, so a key such as "__proto__" or
// "constructor" falls back like any missing key.
function lookupText(language, key) {
  for (const code of [language, 'en']) {
    const map = hasOwnEntry(STRINGS, code) ? STRINGS[code] : null;
    if (hasOwnEntry(map, key) && typeof map[key] === 'string' && map[key] !== '') return map[key];
  }
  return key;
}

// Puts each value in place of the first "{name}" of `text`, in the order the
// pairs are listed. The replacer is a function so that "$&" or "$1" in a
// client's name or a path stays as typed.
function fillPlaceholders(text, vars) {
  let out = text;
  for (const [name, value] of Object.entries(vars || {})) {
    out = out.replace('{' + name + '}', () => String(value));
  }
  return out;
}

// The text explaining an error code: the first of the prefixes under which a
// text exists, else the text of "err_unexpected". A rejection that is no
// code (a free error text, an Error, nothing) counts as unexpected.
function errorTextFor(language, code, prefixes) {
  const name = typeof code === 'string' ? code : '';
  for (const prefix of prefixes) {
    const key = prefix + name;
    const text = lookupText(language, key);
    if (name !== '' && text !== key) return text;
  }
  return lookupText(language, 'err_unexpected');
}

// The language of the web view: French when its tag begins with "fr".
function browserLanguage() {
  const tag = typeof navigator.language === 'string' ? navigator.language : '';
  return tag.toLowerCase().startsWith('fr') ? 'fr' : 'en';
}

function localeOf(language) {
  return language === 'fr' ? 'fr-CA' : 'en-CA';
}

// A time stamp in the locale's form in the workstation's time zone; a text
// that is no date is shown as it came.
function formatTime(text, language, options) {
  const date = new Date(text);
  if (typeof text !== 'string' || Number.isNaN(date.getTime())) return String(text ?? '');
  return date.toLocaleString(localeOf(language), options);
}

// The translation pass over the page's markup: texts, placeholders, titles
// and accessible names. Texts that depend on the page's state are set by its
// renderers afterwards.
function translateMarkup(language) {
  document.documentElement.setAttribute('lang', language);
  const selector = document.getElementById('lang');
  if (selector) selector.value = language;
  for (const element of document.querySelectorAll('[data-t]')) {
    element.textContent = lookupText(language, element.getAttribute('data-t'));
  }
  for (const element of document.querySelectorAll('[data-tp]')) {
    element.setAttribute('placeholder', lookupText(language, element.getAttribute('data-tp')));
  }
  for (const element of document.querySelectorAll('[data-t-title]')) {
    element.setAttribute('title', lookupText(language, element.getAttribute('data-t-title')));
  }
  for (const element of document.querySelectorAll('[data-t-label]')) {
    element.setAttribute('aria-label', lookupText(language, element.getAttribute('data-t-label')));
  }
}

// One element. Properties whose name holds a hyphen, and `role`, become
// attributes; the others are set on the element, so service text always goes
// in as text. Null children are skipped; strings become text nodes.
function el(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (name.includes('-') || name === 'role') element.setAttribute(name, String(value));
    else element[name] = value;
  }
  for (const child of children) {
    if (child !== null && child !== undefined) element.append(child);
  }
  return element;
}

// An answer's list, or an empty one when the answer holds something else.
const list = (value) => (Array.isArray(value) ? value : []);

// A client as the pickers show it: the legal name, then the operating name
// in brackets when there is one. A name that is no text counts as empty.
function clientDisplayName(client) {
  const text = (value) => (typeof value === 'string' ? value : '');
  const operating = text(client.operating_name);
  const legal = text(client.legal_name);
  return operating !== '' ? legal + ' (' + operating + ')' : legal;
}
