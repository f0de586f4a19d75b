// Addresses of the web service and the fetch that talks to it.
import { logWorkspace } from './page-log.js';

export const PRODUCTION_WEB_ORIGIN = '';
export const LOCAL_DEV_API_BASE = 'http://localhost:3001/api';
export const API_BASE_STORAGE_KEY = 'pinlo-desktop-api-base-url';
export const LINK_PROFILE_STORAGE_KEY = 'pinlo-desktop-link-profile';

let resolvedApiBase = '';

const trimSlashes = (text) => text.replace(/\/+$/, '');

export function normalizeApiBase(text) {
  const trimmed = trimSlashes(String(text ?? '').trim());
  if (trimmed === '') return null;
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.pathname === '' || url.pathname === '/') url.pathname = '/api';
  return trimSlashes(url.toString());
}

export function normalizeAppUrl(text) {
  const trimmed = trimSlashes(String(text ?? '').trim());
  if (trimmed === '') return null;
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  url.search = '';
  url.hash = '';
  return trimSlashes(url.toString());
}

export function isLoopbackHost(address) {
  const normalized = normalizeApiBase(address);
  if (!normalized) return false;
  const host = new URL(normalized).hostname.toLowerCase();
  return host === 'localhost' || host === '127.0.0.1' || host === '[::1]';
}

export function joinApiPath(base, path) {
  return `${base}${path.startsWith('/') ? '' : '/'}${path}`;
}

export function errorMessage(value) {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? 'Unknown error';
  } catch {
    return 'Unknown error';
  }
}

export function isNetworkFetchError(error) {
  const message = errorMessage(error);
  return message === 'Load failed' || message === 'Failed to fetch' || message.includes('NetworkError') || message.includes('fetch');
}

export function parseJsonBody(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export const apiSyncDisabled = () => Boolean(globalThis.__PINLO_DISABLE_API_SYNC__);

export function linkTokenBase() {
  return normalizeApiBase(readLinkProfile()?.apiBaseUrl);
}

export function readLinkProfile() {
  try {
    const stored = globalThis.localStorage?.getItem(LINK_PROFILE_STORAGE_KEY);
    if (!stored) return null;
    const profile = JSON.parse(stored);
    return profile && typeof profile === 'object' ? profile : null;
  } catch {
    return null;
  }
}

function productionApiBase() {
  const base = PRODUCTION_WEB_ORIGIN ? normalizeApiBase(`${PRODUCTION_WEB_ORIGIN}/api`) : null;
  return base && !isLoopbackHost(base) ? base : null;
}

export function currentApiBase() {
  if (resolvedApiBase) return resolvedApiBase;
  const profileBase = normalizeApiBase(readLinkProfile()?.apiBaseUrl);
  if (profileBase && !isLoopbackHost(profileBase)) return profileBase;
  const stored = normalizeApiBase(globalThis.localStorage?.getItem(API_BASE_STORAGE_KEY));
  if (stored && !isLoopbackHost(stored)) return stored;
  return productionApiBase() ?? LOCAL_DEV_API_BASE;
}

export function rememberApiBase(address, source) {
  const normalized = normalizeApiBase(address);
  if (!normalized) return;
  resolvedApiBase = normalized;
  try {
    globalThis.localStorage?.setItem(API_BASE_STORAGE_KEY, normalized);
  } catch {
    // storage unavailable: the base holds for this run
  }
  logWorkspace('api_base_url_resolved', { source, apiBaseUrl: normalized });
}

export async function apiFetch(path, options = {}) {
  const withToken = new Headers(options.headers ?? {}).has('authorization');
  const base = withToken ? linkTokenBase() : currentApiBase();
  if (!base) throw new Error('This computer is not linked to a Pinlo web service.');
  return fetch(joinApiPath(base, path), options);
}

export function describeWebError(error) {
  if (!isNetworkFetchError(error)) return errorMessage(error);
  const base = currentApiBase();
  if (isLoopbackHost(base)) {
    return `Could not reach the Pinlo web API. Checked the saved API URL (${base}) and common local API ports. Start the local API/web stack or relink this computer from web onboarding, then retry.`;
  }
  return 'Could not reach Pinlo web services. Check your internet connection and try again. If this keeps happening, relink this computer from Pinlo web onboarding.';
}

export function webAppBase() {
  const app = normalizeAppUrl(readLinkProfile()?.appUrl);
  if (app && !isLoopbackHost(app)) return app;
  return normalizeAppUrl(PRODUCTION_WEB_ORIGIN) ?? '';
}
