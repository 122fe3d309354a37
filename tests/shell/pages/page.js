'use strict';
// Test page: records what the policy refused and the events it receives.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});
window.received = [];
window.listening = window.pellcove.event
  .listen('pellcove://event', (e) => window.received.push({ event: e.event, payload: e.payload }))
  .then(() => true);
