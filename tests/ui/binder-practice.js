'use strict';
// A fake of the Binder and hand-off commands for the page tests, answering
// from a small practice of its own: three clients, each with a T4A of two
// pages, a donation receipt, a T5 still waiting for review in the service
// and a notice of another year still being read. Changes work as the service
// does them (verify marks, corrections, review stamps), so a test can follow
// a whole review; any command can be replaced in the returned table.

const CLIENTS = [
  { id: '3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01', legal_name: 'Tremblay Consulting Inc.', operating_name: 'Tremblay Conseil' },
  { id: '7d41e9b2-8c3a-4f5e-b6d7-1a2b3c4d5e02', legal_name: 'Gagnon, Marie', operating_name: null },
  { id: 'c09a7f3e-2d6b-4e8a-a1c5-9f8e7d6c5b03', legal_name: 'Northwind Renovations Ltd.', operating_name: 'Northwind' },
];

const PNG = 'data:image/png;base64,';

function amount(key, box, en, fr, value, top, page = 1) {
  return {
    key, box_code: box, names: { en, fr }, value, extracted_value: value, page,
    bbox: { left: 0.1, top, width: 0.3, height: 0.04 }, verified: null, checks: [], sensitive: false,
  };
}

function seed(client, index) {
  const id = (n) => `00000000-0000-4000-8000-0000000000${index}${n}`;
  const doc = (n, section, fields) => ({
    id: id(n), client_id: client.id, section, issuer: null, tax_year: 2024, pages: 1,
    editable: true, status: 'accepted', reviewed: null, revision: 0, grid: [], ...fields,
  });
  const sin = {
    ...amount('recipient_sin', '12', 'Social insurance number', 'Numéro d’assurance sociale', '046 454 286', 0.2),
    sensitive: true,
  };
  const fees = { ...amount('box_048', '048', 'Fees for services', 'Honoraires', '-40.00', 0.42, 2), checks: ['negative_amount'] };
  return [
    doc(1, 'income', {
      doc_type: 't4a', issuer: 'Sun Life Assurance', filename: 'T4A 2024 Sun Life.pdf', pages: 2,
      grid: [sin,
        amount('box_016', '016', 'Pension or superannuation', 'Prestations de retraite', '12500.00', 0.3),
        amount('box_022', '022', 'Income tax deducted', 'Impôt retenu', '1875.00', 0.36),
        fees],
    }),
    doc(2, 'income', {
      doc_type: 't5', issuer: 'RBC Royal Bank', filename: 'T5 RBC.pdf', status: 'extracted', editable: false,
      grid: [amount('box_013', '013', 'Interest from Canadian sources', 'Intérêts de source canadienne', '312.45', 0.3)],
    }),
    doc(3, 'deductions', {
      doc_type: 'donation_receipt', issuer: 'Centraide', filename: 'Centraide receipt.jpg',
      grid: [amount('amount', '', 'Eligible amount', 'Montant admissible', '250.00', 0.5)],
    }),
    doc(4, 'notices', {
      doc_type: null, issuer: 'Canada Revenue Agency', filename: 'Notice of assessment 2023.pdf',
      status: 'processing', tax_year: 2023, editable: false,
    }),
  ];
}

const SECTIONS = ['income', 'deductions', 'statements', 'notices', 'other'];
const AT = '2025-03-14T10:05:00-04:00';

function practice() {
  const documents = CLIENTS.flatMap(seed);
  const find = (id) => {
    const d = documents.find((x) => x.id === id);
    if (!d) throw 'not_found';
    return d;
  };
  const fieldStale = (f) => Boolean(f.verified) && f.verified.value_then !== f.value;
  const reviewStale = (d) => Boolean(d.reviewed) && d.reviewed.revision !== d.revision;
  const mark = (m, stale) => (m ? { stale, user_name: m.user_name, at: m.at } : null);

  function summary(d) {
    return {
      id: d.id, doc_type: d.doc_type, issuer: d.issuer, status: d.status, tax_year: d.tax_year,
      filename: d.filename, ready: d.status === 'accepted' && Boolean(d.reviewed) && !reviewStale(d),
      reviewed: mark(d.reviewed, reviewStale(d)), verified: d.grid.filter((f) => f.verified).length,
      fields: d.grid.length,
    };
  }

  function detail(d) {
    return {
      ...summary(d),
      grid: d.grid.map((f) => ({
        key: f.key, names: f.names, value: f.value, box_code: f.box_code, page: f.page, bbox: f.bbox,
        verified: mark(f.verified, fieldStale(f)), corrected: f.value !== f.extracted_value,
        extracted_value: f.extracted_value, checks: f.checks, sensitive: f.sensitive,
      })),
      editable: d.editable, client_id: d.client_id, pages: d.pages,
      stale: d.grid.filter(fieldStale).length,
    };
  }

  function editable(documentId, key) {
    const d = find(documentId);
    if (!d.editable) throw 'binder_document_not_accepted';
    const f = key === undefined ? null : d.grid.find((x) => x.key === key);
    if (key !== undefined && !f) throw 'not_found';
    return [d, f];
  }

  const answers = {
    get_state: { connected: true, language: null, version: '0.3.0' },
    list_clients: CLIENTS,
    set_language: ({ language }) => ({ connected: true, language }),
    binder_tree({ clientId, taxYear }) {
      const client = CLIENTS.find((c) => c.id === clientId);
      if (!client) throw 'not_found';
      const own = documents.filter((d) => d.client_id === clientId);
      const years = [...new Set(own.map((d) => d.tax_year))].sort((a, b) => b - a);
      const year = taxYear ?? years[0];
      const sections = SECTIONS
        .map((key) => ({ key, documents: own.filter((d) => d.section === key && d.tax_year === year).map(summary) }))
        .filter((s) => s.documents.length);
      return { tax_years: years, tax_year: year, client_name: client.legal_name, sections };
    },
    binder_document: ({ documentId }) => detail(find(documentId)),
    binder_page({ documentId, number }) {
      const d = find(documentId);
      if (number < 1 || number > d.pages) throw 'not_found';
      return PNG + Buffer.from(`${documentId}:${number}`).toString('base64');
    },
    binder_verify({ documentId, key, on }) {
      const [d, f] = editable(documentId, key);
      f.verified = on ? { user_name: 'Julie Roy', at: AT, value_then: f.value } : null;
      return detail(d);
    },
    binder_correct({ documentId, key, value }) {
      const [d, f] = editable(documentId, key);
      if (f.sensitive) throw 'binder_field_sensitive';
      if (f.box_code && !/^-?\d+(\.\d+)?$/.test(value.trim())) throw 'binder_invalid_value';
      f.value = value;
      d.revision += 1;
      return detail(d);
    },
    binder_review({ documentId, on }) {
      const [d] = editable(documentId);
      if (on && d.grid.some((f) => !f.verified || fieldStale(f))) throw 'binder_not_verified';
      d.reviewed = on ? { user_name: 'Julie Roy', at: AT, revision: d.revision } : null;
      return detail(d);
    },
    taxcycle_folder: '/home/julie/Documents/Pellcove for TaxCycle',
    set_taxcycle_folder: ({ path }) => path,
    open_handoff_folder: null,
    taxcycle_return: null,
    link_taxcycle_return: ({ path }) => path,
    open_taxcycle_return: null,
  };
  return { answers, documents, detail, summary, CLIENTS };
}

module.exports = { practice, CLIENTS, PNG };
