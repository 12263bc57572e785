// The captcha widget of the signed-out forms. With captcha off (the server's
// setting) it renders nothing and reports the fixed token "captcha-disabled";
// with it on, it loads the vendor's script once per page load and reports
// the token of a solved challenge, or "" when a challenge expires or fails.
// Raising `resetKey` asks for a fresh challenge.
import { useEffect, useRef, useState } from 'react';
import { loadAppConfig } from '../api/config.js';

export const CAPTCHA_DISABLED = 'captcha-disabled';
export const CAPTCHA_MISSING = 'Please complete the verification check, then try again.';
export const VENDOR_SCRIPT = 'https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit';
const SCRIPT_ID = 'brindlecot-turnstile';

let vendor = null;

// Resolves to the vendor's API, or null when the script cannot be loaded.
export function loadVendorScript(doc = document, win = window) {
  if (vendor) return vendor;
  vendor = new Promise((resolve) => {
    if (win.turnstile) return resolve(win.turnstile);
    let el = doc.getElementById(SCRIPT_ID);
    if (!el) {
      el = doc.createElement('script');
      el.id = SCRIPT_ID;
      el.src = VENDOR_SCRIPT;
      el.async = true;
      el.defer = true;
      doc.head.appendChild(el);
    }
    el.addEventListener('load', () => resolve(win.turnstile || null), { once: true });
    el.addEventListener('error', () => resolve(null), { once: true });
  });
  return vendor;
}

export function _resetVendor() {
  vendor = null;
}

/**
 * @param {object} props
 * @param {(token: string) => void} props.onToken
 * @param {number} [props.resetKey]
 */
export default function Turnstile({ onToken, resetKey = 0 }) {
  const box = useRef(null);
  const widget = useRef(null);
  const report = useRef(onToken);
  report.current = onToken;
  const [captcha, setCaptcha] = useState(null);

  useEffect(() => {
    let live = true;
    loadAppConfig().then((cfg) => live && setCaptcha(cfg.captcha));
    return () => {
      live = false;
    };
  }, []);

  // Captcha off: the fixed token, again after every reset.
  useEffect(() => {
    if (captcha && !captcha.enabled) report.current(CAPTCHA_DISABLED);
  }, [captcha, resetKey]);

  useEffect(() => {
    if (!captcha?.enabled) return undefined;
    let cancelled = false;
    loadVendorScript().then((ts) => {
      if (cancelled || !ts || !box.current) return;
      widget.current = ts.render(box.current, {
        sitekey: captcha.sitekey,
        theme: 'dark',
        callback: (token) => report.current(token || ''),
        'expired-callback': () => report.current(''),
        'error-callback': () => report.current(''),
      });
    });
    return () => {
      cancelled = true;
      if (widget.current !== null && window.turnstile) window.turnstile.remove(widget.current);
      widget.current = null;
    };
  }, [captcha]);

  useEffect(() => {
    if (resetKey === 0 || !captcha?.enabled) return;
    if (widget.current !== null && window.turnstile) window.turnstile.reset(widget.current);
    report.current('');
  }, [resetKey, captcha]);

  if (!captcha?.enabled) return null;
  return <div className="captcha" ref={box} />;
}
